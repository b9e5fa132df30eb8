#pragma once
// Values as they are read from a registry hive. A user's own hive is
// outside input: the user may have written anything into it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace installation::registry {

// REG_SZ data as text: UTF-16LE up to its first NUL (a value stored
// without one keeps its last character); nothing for another type, fewer
// than two bytes, or units that are not UTF-16.
std::optional<std::string> string_value_text(std::uint32_t type, std::span<const std::uint8_t> data);

// A registered directory as written in a value, without the double quotes
// around it.
std::string_view unquoted_directory(std::string_view text);

}  // namespace installation::registry
