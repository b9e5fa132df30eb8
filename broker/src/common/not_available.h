#pragma once
// The one text of every mode this build does not carry yet.

namespace common {

inline constexpr const char *kNotInThisBuild = "此版本尚未提供该功能";

}  // namespace common
