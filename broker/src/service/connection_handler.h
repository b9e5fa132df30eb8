#pragma once
// One pipe connection: one request read within a time limit (the caller was
// identified from the pipe's peer when it was taken), then a Connect served here (the pipe
// then carries SSH), an update package staged, and everything else handed
// to the dispatcher with its answer written back. Which failures are
// answered and which just close the pipe is fixed per failure below.
//
// Include only where the accept loop or a test starts connection tasks
// (pulls in Boost.Asio).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <memory>

#include "common/result.h"
#include "proxy/connect.h"
#include "proxy/pipe_shared.h"
#include "service/accept_loop.h"
#include "service/dispatcher.h"
#include "service/parse_gate.h"
#include "service/pipe_server_config.h"
#include "service/store_access.h"
#include "store/shared_store.h"
#include "update/staging.h"
#include "windows/token_identity.h"

namespace service {

using PipeSocket = boost::asio::local::stream_protocol::socket;

inline constexpr char kRequestTimeout[] = "管道请求超时";
inline constexpr char kSessionNotHeld[] = "会话尚未托管或已删除，请在 Varko 中迁移或配置凭据";
inline constexpr char kCredentialsChangedWhileConnecting[] = "认证配置已变更，连接已取消";
inline constexpr char kClientGoneWhileConnecting[] = "客户端已退出或连接协议无效";
inline constexpr char kClientGone[] = "客户端已退出";
// A reply the client did not take within the limit (never shown: the
// connection is simply closed).
inline constexpr char kReplyTimeout[] = "管道应答超时";

struct HandlerLimits {
  // Covers reading the one request frame, header and body, and nothing after.
  std::chrono::milliseconds request_read = std::chrono::seconds(10);
  // Covers writing each reply frame: a client that never reads its answer
  // must not hold its connection slot for as long as it likes.
  std::chrono::milliseconds reply_write = std::chrono::seconds(10);
  std::chrono::milliseconds revision_poll = kRevisionPollInterval;
  proxy::ConnectLimits connect;
  proxy::PipeSessionLimits pipe_session;
  DispatchLimits dispatch;
  update::StagingLimits staging;
  // Shared by all connections of one service; without one, each connection
  // decodes its body at once.
  std::shared_ptr<ParseGate> parse_gate;
};

// Writes one reply frame within `limit`; "管道应答超时" when the client
// did not take it in time (the frame is zeroed as after any failed write).
boost::asio::awaitable<common::Status> write_reply(PipeSocket &pipe, const protocol::Response &response,
                                                   std::chrono::milliseconds limit);
// The same for a body already encoded; a failed encoding is the result.
boost::asio::awaitable<common::Status> write_reply_body(PipeSocket &pipe,
                                                        common::Result<common::SecretBuffer> body,
                                                        std::chrono::milliseconds limit);

// Serves the one request of `caller`, identified when its connection was
// taken, and closes the pipe, unless a connected session took it over. The
// result is the connection's final outcome; nobody reads it but tests.
boost::asio::awaitable<common::Status> handle_connection(PipeSocket pipe, store::SharedStore store,
                                                         std::shared_ptr<const PipeServerConfig> config,
                                                         windows::TokenIdentity caller,
                                                         HandlerLimits limits = {});

// The accept loop's task for one connection: the outcome is dropped, the
// service keeps no log.
boost::asio::awaitable<void> run_connection_task(PipeSocket pipe, store::SharedStore store,
                                                 std::shared_ptr<const PipeServerConfig> config,
                                                 windows::TokenIdentity caller, HandlerLimits limits);

// run_connection_task bound to the service's store and server
// configuration, in the shape the accept loop starts.
ConnectionHandler connection_task_handler(store::SharedStore store,
                                          std::shared_ptr<const PipeServerConfig> config,
                                          HandlerLimits limits = {});

}  // namespace service
