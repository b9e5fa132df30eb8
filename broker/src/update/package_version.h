#pragma once
// The version check of an update package: the product's own installer, a
// strictly newer release than this build, so that an older signed package
// cannot be replayed to downgrade the system. It reads the package it is
// handed open, the very file whose signature was checked: what its name
// stands for by now does not count.

#include "common/result.h"
#include "platform/paths.h"

namespace update {

inline constexpr char kNotNewer[] = "更新版本未高于已安装服务，拒绝降级或重放";
inline constexpr char kVersionUnverifiable[] = "无法验证更新版本";

common::Status verify_package_version(const platform::FileHandle &package);

}  // namespace update
