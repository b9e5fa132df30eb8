#pragma once
// Unicode helpers of the layer (ICU): UTF-16 conversion and the case rules
// Windows applies to names. Internal to the layer.

#include <optional>
#include <string>
#include <string_view>

namespace platform::detail {

// UTF-8 to UTF-16 code units; nullopt for invalid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// Simple (one code point to one) upper-casing, as Windows upper-cases names.
std::optional<std::u16string> upcase_utf16(std::string_view text);

// Full case folding, for comparing names without regard to case; nullopt for
// invalid UTF-8.
std::optional<std::string> fold_case(std::string_view text);

bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace platform::detail
