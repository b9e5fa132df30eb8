#pragma once
// Closing the running desktops of given installation directories before
// their program is replaced or removed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

namespace installation::desktop_shutdown {

struct DesktopProcess {
  std::string image_path;
  platform::ProcessHandle handle;
  std::uint32_t process_id = 0;
};

// Directories where only the desktops of one account are closed: those that
// nothing but that account's own registration names. A user may name any
// directory there, also one where another account's desktop runs.
struct OwnDirectories {
  std::vector<std::string> directories;
  std::string owner_sid;
};

// The desktops of `directories` whoever runs them, and those of
// `own.directories` that run as `own.owner_sid`.
common::Result<std::vector<DesktopProcess>> find_desktop_processes(
    const std::vector<std::string> &directories, const OwnDirectories &own = {});

// Absent when the process was terminated; else the Windows error code.
std::optional<std::uint32_t> terminate_if_same_process(const DesktopProcess &process);

struct ShutdownLimits {
  int budget_ms = 10000;
};

common::Status close_desktops(const std::vector<std::string> &directories, bool ask_first,
                              const OwnDirectories &own = {}, ShutdownLimits limits = {});

}  // namespace installation::desktop_shutdown
