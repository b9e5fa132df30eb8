#pragma once
// The version check of an update package: the product's own installer, a
// strictly newer release than this build, so that an older signed package
// cannot be replayed to downgrade the system.

#include <string_view>

#include "common/result.h"

namespace update {

inline constexpr char kNotNewer[] = "更新版本未高于已安装服务，拒绝降级或重放";
inline constexpr char kVersionResourceInvalid[] = "更新包版本资源无效";
inline constexpr char kVersionUnverifiable[] = "无法验证更新版本";

common::Status verify_package_version(std::string_view package_path);

}  // namespace update
