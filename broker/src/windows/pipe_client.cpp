#include "windows/pipe_client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "common/windows_error.h"
#include "platform/pipe.h"
#include "service/service_query.h"
#include "windows/protected_pipe.h"

namespace windows {

namespace {

constexpr std::string_view kBusy = "Varko 凭据服务繁忙";
constexpr std::string_view kOpenFailed = "无法连接 Varko 凭据服务";
constexpr std::string_view kNotTheService = "管道服务身份不匹配，已拒绝传输凭据";

boost::asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The service's pid, polling its status until it runs or the wait is over;
// then the text of the last failed query.
boost::asio::awaitable<common::Result<pid_t>> wait_for_service(const std::filesystem::path &root,
                                                               const PipeClientLimits &limits) {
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
  if (error) return platform::win32_error(platform::kErrorInvalidHandle);
  fd->release();
  return stream;
}

boost::asio::awaitable<common::Result<PipeStream>> connect_service_pipe_at(std::filesystem::path root,
                                                                           PipeClientLimits limits) {
  auto service_pid = co_await wait_for_service(root, limits);
  if (!service_pid) co_return std::move(service_pid).take_error();

  auto executor = co_await boost::asio::this_coro::executor;
  for (int attempt = 1;; ++attempt) {
    auto opened = open_service_pipe_at(executor, root);
    if (opened) {
      PipeStream stream = std::move(*opened);
      // Nothing is written before the server is known to be the service.
      pid_t server = platform::pipe_server_process_id(stream.native_handle());
      if (server == 0 || server != *service_pid) {
        boost::system::error_code ignored;
        stream.close(ignored);
        co_return common::fail(std::string(kNotTheService));
      }
      co_return std::move(stream);
    }
    if (opened.error() != platform::kErrorPipeBusy) {
      co_return common::fail(common::with_windows_error(kOpenFailed, opened.error()));
    }
    co_await pause(limits.busy_pause);
    if (attempt >= limits.open_attempts) co_return common::fail(std::string(kBusy));
  }
}

}  // namespace windows
