#pragma once
// Code-point checks on UTF-8 texts that arrive from outside: host names,
// user names, proxy addresses and their credentials.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

// Checks without decoding into a copy: every listed session's id passes here.
bool is_valid_utf8(std::string_view bytes);

// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// True when the bytes are valid UTF-8 and hold no control character, no
// blank and no other white space: the rule for a host name that is put into
// a request line or handed to the resolver.
bool is_clean_host(std::string_view host);

// Writes a code point as UTF-8 into `out`; the number of bytes (1 to 4).
// Allocates nothing, so it suits texts that hold secrets.
std::size_t encode_utf8(char32_t c, char (&out)[4]);

// Appends a code point as UTF-8.
void append_utf8(std::string &out, char32_t c);

// Decodes the code point of the UTF-16 units that starts at `i` and moves `i`
// past it; nullopt (with `i` past the one unit) for an unpaired surrogate.
// Allocates nothing.
std::optional<char32_t> next_utf16_code_point(std::u16string_view units, std::size_t &i);

// UTF-16 units (as Windows stores texts: registry values, version strings)
// to UTF-8. An unpaired surrogate is replaced by U+FFFD when `replace` is
// set; otherwise it makes the conversion fail.
std::optional<std::string> utf16_to_utf8(std::u16string_view units, bool replace);

// UTF-8 to UTF-16 units; nullopt for invalid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view bytes);

}  // namespace common::text
