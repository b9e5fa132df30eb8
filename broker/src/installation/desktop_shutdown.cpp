/*
 * Finds the running varko.exe processes that belong to given directories and closes them.
 * close_desktops scans, asks the user if told to and scans again, terminates what it found, waits
 * for the exits within one common time budget and scans a last time. The scan hands out open
 * process handles, and the later steps act through these, because a pid alone may come to mean
 * another process. The bracketed markers in the error texts are what diagnostics::classify_failure
 * looks for, so they must match on both sides.
 */
#include "installation/desktop_shutdown.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/ascii.h"
#include "platform/errors.h"
#include "platform/gui.h"
#include "platform/paths.h"
#include "platform/token.h"
#include "service/paths.h"
#include "windows/token_identity.h"

namespace installation::desktop_shutdown {
namespace {

// Looks at the file name only, which spares other programs the costlier checks. Whether the
// process belongs to a given directory is decided by names_program.
bool is_desktop_name(const std::filesystem::path &image) {
  return common::ascii::equal_ignoring_case(image.filename().string(), "varko.exe");
}

std::string optional_code(std::optional<std::uint32_t> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

// The time runs from start, which close_desktops takes just before it terminates the first
// process, so neither the first scan nor the user's thinking time is in elapsed_ms. A
// terminate_error of None in a timeout means that termination raised no error or was not needed; a
// code shows as Some(5).
common::Error exit_failure(const char *event, const DesktopProcess &process,
                           std::optional<std::uint32_t> windows_error,
                           std::optional<std::uint32_t> terminate_error,
                           std::chrono::steady_clock::time_point start) {
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return common::fail("[" + std::string(event) +
                      "] 旧桌面未能退出，安装已停止; pid=" + std::to_string(process.process_id) +
                      " path=" + process.image_path + " windows_error=" + optional_code(windows_error) +
                      " terminate_error=" + optional_code(terminate_error) +
                      " elapsed_ms=" + std::to_string(elapsed.count()));
}

// Paths are compared as text later, so both sides have to be normalised the same way:
// /opt/a/../b/varko.exe becomes /opt/b/varko.exe. A directory without a native path adds no
// program, so the result can be shorter than the input.
std::vector<std::filesystem::path> desktop_programs(const std::vector<std::string> &directories) {
  std::vector<std::filesystem::path> programs;
  for (const std::string &directory : directories) {
    std::string native;
    if (platform::to_native_path(service::join_path(directory, "varko.exe"), &native))
      programs.push_back(std::filesystem::path(native).lexically_normal());
  }
  return programs;
}

// The token is opened through the pidfd, so it belongs to the very process the handle holds.
bool runs_as(const platform::ProcessHandle &process, const std::string &sid) {
  platform::Token token;
  if (!platform::open_process_token_for_pidfd(process.pidfd(), &token)) return false;
  auto identity = windows::token_identity(token);
  return identity && identity->sid == sid;
}

bool names_program(const std::vector<std::filesystem::path> &programs, const std::filesystem::path &image) {
  return std::find(programs.begin(), programs.end(), image) != programs.end();
}

}  // namespace

// A matching name that cannot be inspected fails the whole scan unless the process is gone.
// Skipping it would let close_desktops report success while a desktop may still be running.
common::Result<std::vector<DesktopProcess>> find_desktop_processes(
    const std::vector<std::string> &directories, const OwnDirectories &own) {
  const auto programs = desktop_programs(directories);
  const auto own_programs = desktop_programs(own.directories);
  std::vector<DesktopProcess> found;
  for (const platform::ProcessEntry &entry : platform::enumerate_processes()) {
    // Root reads every image but those of kernel threads, which have none.
    if (entry.image.empty() || !is_desktop_name(entry.image)) continue;
    auto handle = platform::open_process(entry.pid);
    if (!handle) {
      if (handle.error() == platform::ERROR_INVALID_PARAMETER ||
          handle.error() == platform::ERROR_FILE_NOT_FOUND)
        continue;  // gone since the listing
      return common::fail("[desktop_inspect_failed] pid=" + std::to_string(entry.pid) +
                          " stage=open windows_error=" + std::to_string(handle.error()) +
                          "; 无法核实 Varko 进程路径，操作已停止");
    }
    // The image read through the handle, not the listing's: the pid may have
    // been reused in between.
    auto image = platform::process_image_path(*handle);
    if (!image) {
      // The image of a process that ended after it was opened cannot be read, and that is no
      // reason to stop.
      if (!platform::process_alive(*handle)) continue;
      return common::fail("[desktop_inspect_failed] pid=" + std::to_string(entry.pid) +
                          " stage=query_path windows_error=" + std::to_string(image.error()) +
                          "; 无法核实 Varko 进程路径，操作已停止");
    }
    // Checked again on the image read through the handle, as the listing's name may have been that
    // of an earlier process.
    if (!is_desktop_name(*image)) continue;
    const auto normal = image->lexically_normal();
    // An owner that cannot be read is not proven to be the one asked for.
    if (names_program(programs, normal) ||
        (names_program(own_programs, normal) && runs_as(*handle, own.owner_sid)))
      found.push_back({image->string(), std::move(*handle), static_cast<std::uint32_t>(entry.pid)});
  }
  return found;
}

// Opens the pid a second time and compares it with the scan's handle. On a mismatch nothing is
// killed and ERROR_INVALID_PARAMETER is returned; a failed open or start time lookup returns its
// own error.
std::optional<std::uint32_t> terminate_if_same_process(const DesktopProcess &process) {
  auto again = platform::open_process(static_cast<pid_t>(process.process_id));
  if (!again) return again.error();
  auto first = platform::process_start_time(process.handle);
  if (!first) return first.error();
  auto second = platform::process_start_time(*again);
  if (!second) return second.error();
  // Start times count clock ticks, so two processes started in one tick
  // share one: the pid the scan's handle holds must match as well.
  if (*first != *second || process.handle.pid() != again->pid()) return platform::ERROR_INVALID_PARAMETER;
  // Through the scan's own pidfd, which no other process can ever take over.
  if (auto killed = platform::terminate_process(process.handle); !killed) return killed.error();
  return std::nullopt;
}

common::Status close_desktops(const std::vector<std::string> &directories, bool ask_first,
                              const OwnDirectories &own, ShutdownLimits limits) {
  auto found = find_desktop_processes(directories, own);
  if (!found) return std::move(found).take_error();
  // A desktop that ended while the others were looked at runs no longer:
  // nobody is asked about it.
  std::erase_if(*found,
                [](const DesktopProcess &process) { return !platform::process_alive(process.handle); });
  if (found->empty()) return common::ok();
  if (ask_first) {
    // The handles are dropped before the question, since desktops may end or start while the box
    // is open. After OK the list is built afresh.
    found->clear();
    // Without a display nobody can answer OK: the box answers Cancel.
    namespace gui = platform::gui;
    if (gui::message_box(nullptr, "继续将关闭旧 Varko，正在进行的 SSH 连接和传输任务会中断。是否继续？",
                         "Varko 安装确认", gui::BoxButtons::kOkCancel,
                         gui::BoxIcon::kWarning) != gui::BoxAnswer::kOk)
      return common::fail("用户取消关闭旧桌面，安装未继续");
    found = find_desktop_processes(directories, own);
    if (!found) return std::move(found).take_error();
  }
  const auto start = std::chrono::steady_clock::now();
  // One slot for each process, at the same index. It stays empty when the process had already
  // ended or was terminated without error.
  std::vector<std::optional<std::uint32_t>> results(found->size());
  // All are terminated before the first wait, so that they shut down side by side within the one
  // budget.
  for (std::size_t i = 0; i < found->size(); ++i) {
    if (platform::process_alive((*found)[i].handle)) results[i] = terminate_if_same_process((*found)[i]);
  }
  for (std::size_t i = 0; i < found->size(); ++i) {
    auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // What is left of the common budget: of 10000 ms with 3000 spent, the next process gets 7000.
    // Once it is used up the wait is 0, which still accepts a process that has already exited.
    int left = std::max<int>(0, limits.budget_ms - static_cast<int>(spent.count()));
    // An error from terminating is not fatal by itself. Only a process that is still there after
    // the wait fails the operation, and the error is then reported with it.
    if (!platform::wait_process_exit((*found)[i].handle, left))
      return exit_failure("desktop_exit_timeout", (*found)[i], std::nullopt, results[i], start);
  }
  // Catches desktops that were started after the list was made. They are not terminated: one that
  // has not already exited makes the operation fail.
  auto remaining = find_desktop_processes(directories, own);
  if (!remaining) return std::move(remaining).take_error();
  for (const DesktopProcess &process : *remaining) {
    if (!platform::wait_process_exit(process.handle, 0))
      return exit_failure("desktop_exit_remaining", process, std::nullopt, std::nullopt, start);
  }
  return common::ok();
}

}  // namespace installation::desktop_shutdown
