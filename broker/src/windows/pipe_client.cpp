/*
 * Connects to the service's pipe and carries one request and its response over it, as coroutines.
 * request_at relies on connect_service_pipe_at, which learns the pid of the running service, opens
 * the pipe through open_service_pipe_at and compares the pid at the other end before it hands the
 * stream out. Failures come back as results whose text can be shown to the user. The functions
 * without a root argument look up the system root and delegate to their *_at counterparts.
 */
#include "windows/pipe_client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "common/windows_error.h"
#include "platform/errors.h"
#include "platform/pipe.h"
#include "platform/root.h"
#include "protocol/frame_io.h"
#include "service/service_query.h"
#include "windows/protected_pipe.h"

namespace windows {

namespace {

constexpr std::string_view kBusy = "Varko 凭据服务繁忙";
constexpr std::string_view kOpenFailed = "无法连接 Varko 凭据服务";
constexpr std::string_view kNotTheService = "管道服务身份不匹配，已拒绝传输凭据";
constexpr std::string_view kTimedOut = "服务请求超时，请修复凭据服务";
constexpr std::string_view kReadFailedSuffix = "；请修复凭据服务，确认使用协议 v2";

// Waits on a timer instead of blocking the thread, so other work on the same executor goes on
// meanwhile.
boost::asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The service's pid, polling its status until it runs or the wait is over;
// then the text of the last failed query.
boost::asio::awaitable<common::Result<pid_t>> wait_for_service(const std::filesystem::path &root,
                                                               const PipeClientLimits &limits) {
  // The deadline is tested only after a query, so the status is read at least once, even with a
  // zero wait. With the defaults, 5000 ms polled every 100 ms, that is about 50 queries at most.
  auto deadline = std::chrono::steady_clock::now() + limits.service_wait;
  for (;;) {
    auto pid = service::running_service_pid_at(root);
    if (pid || std::chrono::steady_clock::now() >= deadline) co_return pid;
    co_await pause(limits.status_poll);
  }
}

}  // namespace

platform::Win32Result<PipeStream> open_service_pipe_at(const boost::asio::any_io_executor &executor,
                                                       const std::filesystem::path &root) {
  auto fd = platform::open_pipe_client(root, SERVICE_PIPE_NAME);
  if (!fd) return platform::win32_error(fd.error());
  PipeStream stream(executor);
  boost::system::error_code error;
  stream.assign(boost::asio::local::stream_protocol(), fd->get(), error);
  if (error) return platform::win32_error(platform::ERROR_INVALID_HANDLE);
  // The stream owns the descriptor only once assign has succeeded. Releasing it earlier would leak
  // it when assign fails; not releasing it would leave two owners closing the same descriptor.
  fd->release();
  return stream;
}

boost::asio::awaitable<common::Result<PipeStream>> connect_service_pipe_at(std::filesystem::path root,
                                                                           PipeClientLimits limits) {
  // The pid is taken once, before the retries. A service that restarts while the pipe is busy has
  // another pid and ends in the mismatch failure below.
  auto service_pid = co_await wait_for_service(root, limits);
  if (!service_pid) co_return std::move(service_pid).take_error();

  auto executor = co_await boost::asio::this_coro::executor;
  for (int attempt = 1;; ++attempt) {
    auto opened = open_service_pipe_at(executor, root);
    if (opened) {
      PipeStream stream = std::move(*opened);
      // Nothing is written before the server is known to be the service.
      pid_t server = platform::pipe_server_process_id(stream.native_handle());
      // Zero is refused on its own, so it can't pass as a match whatever pid the query returned.
      if (server == 0 || server != *service_pid) {
        boost::system::error_code ignored;
        stream.close(ignored);
        co_return common::fail(std::string(kNotTheService));
      }
      co_return std::move(stream);
    }
    // Only a busy pipe is worth another try; other errors, such as 2 for no server, end the loop
    // at once with their code in the text.
    if (opened.error() != platform::ERROR_PIPE_BUSY) {
      co_return common::fail(common::with_windows_error(kOpenFailed, opened.error()));
    }
    co_await pause(limits.busy_pause);
    // Tested after the pause, so the last attempt waits too: by default 30 opens and 30 pauses of
    // 100 ms, about 3 seconds, before the busy text.
    if (attempt >= limits.open_attempts) co_return common::fail(std::string(kBusy));
  }
}

boost::asio::awaitable<common::Result<protocol::Response>> request_at(std::filesystem::path root,
                                                                      protocol::Request request,
                                                                      PipeClientLimits limits) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto connected = co_await connect_service_pipe_at(std::move(root), limits);
  if (!connected) co_return std::move(connected).take_error();
  PipeStream stream = std::move(*connected);
  auto written = co_await protocol::write_request(stream, request);
  if (!written) co_return std::move(written).take_error();

  // The limit counts from the end of the write. When it wins, the read is
  // abandoned and its buffer goes back wiped.
  boost::asio::steady_timer limit(stream.get_executor(), limits.response_limit);
  // Index 0 is the read and index 1 the timer. A read that fails returns its failure as a value
  // and so also ends the race at index 0, which is why the response is still checked below.
  auto outcome = co_await (protocol::read_response(stream) || limit.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 1) co_return common::fail(std::string(kTimedOut));
  auto response = std::get<0>(std::move(outcome));
  if (!response) co_return common::fail(std::move(response).error() + std::string(kReadFailedSuffix));
  if (auto *error = std::get_if<protocol::Response::Error>(&response->value)) {
    co_return common::fail(std::move(error->message));
  }
  co_return std::move(*response);
}

platform::Win32Result<PipeStream> open_service_pipe(const boost::asio::any_io_executor &executor) {
  std::string root = platform::system_root();
  if (root.empty()) return platform::win32_error(platform::get_last_error());
  return open_service_pipe_at(executor, root);
}

boost::asio::awaitable<common::Result<PipeStream>> connect_service_pipe(PipeClientLimits limits) {
  co_return co_await connect_service_pipe_at(platform::system_root(), limits);
}

boost::asio::awaitable<common::Result<protocol::Response>> request(protocol::Request request,
                                                                   PipeClientLimits limits) {
  co_return co_await request_at(platform::system_root(), std::move(request), limits);
}

}  // namespace windows
