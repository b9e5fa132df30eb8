#pragma once
// Failure texts that carry a Windows error code end in one fixed suffix.

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// "<text>（Windows 错误 <code>）", the code in unsigned decimal.
inline std::string with_windows_error(std::string_view text, std::uint32_t code) {
  std::string out(text);
  out += "（Windows 错误 ";
  out += std::to_string(code);
  out += "）";
  return out;
}

}  // namespace common
