#pragma once
// Code-point level checks on UTF-8 texts that arrive from outside.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace store {

// The code points of a well-formed UTF-8 text (no overlong forms, no
// surrogates, nothing above U+10FFFF), or nothing.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return decode_utf8(text).has_value(); }

// The characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

}  // namespace store
