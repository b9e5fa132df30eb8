#pragma once
// Staging an update package that the desktop sends over the pipe after its
// beginUpdate request: one staging at a time, a fresh ticket record, the
// package received within a time limit, its signature and version checked,
// and the ticket answered.
//
// Include only where the connection handler or a test awaits it (pulls in
// Boost.Asio).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "windows/token_identity.h"

namespace update {

inline constexpr std::uint64_t kMaxPackageSize = 0x10000000;
inline constexpr std::size_t kMaxSignatureSize = 4096;
inline constexpr std::uint64_t kTicketLifetimeSeconds = 300;

inline constexpr char kPackageTooLarge[] = "更新包超过大小限制";
inline constexpr char kStagingBusy[] = "已有更新正在暂存";
inline constexpr char kStagingDirFailed[] = "无法创建更新暂存目录";
inline constexpr char kStateUnreadable[] = "无法读取更新状态";
inline constexpr char kUpdatePending[] = "已有待确认更新，请完成更新或五分钟后重试";
inline constexpr char kUpdateInstalling[] = "更新正在安装，请稍后重试";
inline constexpr char kCallerUnknown[] = "无法保留更新调用者身份";
inline constexpr char kPackageCreateFailed[] = "无法暂存更新包";
inline constexpr char kTransferTimeout[] = "更新传输超时";
inline constexpr char kTransferBroken[] = "更新传输中断";
inline constexpr char kPackageIncomplete[] = "更新包不完整";
inline constexpr char kPackageSaveFailed[] = "无法保存更新包";
inline constexpr char kPackageCommitFailed[] = "无法提交更新包";
inline constexpr char kPackageUnreadable[] = "无法验证更新包";

struct StagingLimits {
  // The whole package transfer, from the first byte read to the last.
  std::chrono::milliseconds transfer = std::chrono::seconds(120);
  // Each of the two answers, written as every other reply of the service
  // is; the connection handler passes its own limit.
  std::chrono::milliseconds reply_write = std::chrono::seconds(10);
};

// Nothing once Ready and Staged have been written; otherwise the text that
// the caller answers with an error response (Ready may have been written).
boost::asio::awaitable<common::Status> stage_update(boost::asio::local::stream_protocol::socket &pipe,
                                                    const windows::TokenIdentity &caller, std::uint64_t size,
                                                    const std::string &signature, StagingLimits limits = {});

// ProgramData\VarkoBroker\update and its three files.
common::Result<std::string> update_directory();
inline constexpr char kManifestName[] = "manifest.json";
inline constexpr char kPackageName[] = "installer.exe";
inline constexpr char kClaimName[] = "claimed";

}  // namespace update
