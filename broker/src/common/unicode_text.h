#pragma once
// Code-point checks on UTF-8 texts that arrive from outside: host names,
// user names, proxy addresses and their credentials.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace common::text {

// Decodes strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF); nullopt when the bytes are not valid UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view bytes);

// Decodes the code point that starts at `i` and moves `i` past it; nullopt
// when the bytes there are not valid UTF-8 (by the rules above). Allocates
// nothing, so it suits texts that hold secrets.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t &i);

inline bool is_valid_utf8(std::string_view bytes) { return decode_utf8(bytes).has_value(); }

// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// True when the bytes are valid UTF-8 and hold no control character, no
// blank and no other white space: the rule for a host name that is put into
// a request line or handed to the resolver.
bool is_clean_host(std::string_view host);

}  // namespace common::text
