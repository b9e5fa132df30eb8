#pragma once
// ASCII-only case folding, for the Windows names (file names, device names,
// product names) that compare without regard to case; other bytes, UTF-8
// included, are left as they are.

#include <cstddef>
#include <string_view>

namespace common::ascii {

constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

}  // namespace common::ascii
