#pragma once
// SSH over the desktop's pipe after a successful connect: runs the
// desktop-facing session and the relays (see pipe_session.h for the
// threads), waits for that session to end or the stored credentials to
// change, and always disconnects the target at the end.
//
// Include only where a coroutine awaits it (pulls in Boost.Asio).

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "platform/paths.h"
#include "proxy/pipe_shared.h"
#include "proxy/target_session.h"

struct ssh_key_struct;

namespace proxy {

inline constexpr char kPipeDisconnected[] = "SSH 管道已断开";
inline constexpr char kCredentialsChangedClosed[] = "认证配置已变更，连接已关闭";
// Disconnect description the desktop sees when its credentials change.
inline constexpr char kCredentialsChangedNotice[] = "认证配置已变更";

// `revision_watch` completes when the session's stored revision changed or
// can no longer be read. The host key stays the caller's (the service's
// per-start key). Results: nothing when the desktop ended its session,
// "SSH 管道初始化失败", "SSH 管道已断开", or "认证配置已变更，连接已关闭".
// Cancelling the call ends both threads before it completes.
boost::asio::awaitable<common::Status> serve_pipe_session(platform::FileHandle pipe, ssh_key_struct *host_key,
                                                          TargetSession target,
                                                          boost::asio::awaitable<void> revision_watch,
                                                          PipeSessionLimits limits = {});

}  // namespace proxy
