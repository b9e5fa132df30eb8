#pragma once
// The client side of the service pipe: find the running service, open its
// pipe, and make sure the pipe's server is that very process before a
// single byte is written.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <filesystem>

#include "common/result.h"
#include "platform/win32_result.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace windows {

// A connected pipe, owned by its holder and closed when dropped.
using PipeStream = boost::asio::local::stream_protocol::socket;

// The waits of the pipe client. The defaults are the production values;
// tests shorten them.
struct PipeClientLimits {
  std::chrono::milliseconds service_wait{5000};
  std::chrono::milliseconds status_poll{100};
  int open_attempts = 30;
  std::chrono::milliseconds busy_pause{100};
  std::chrono::milliseconds response_limit{60000};
};

// Opens the service pipe once, on the executor. Fails with the Windows
// error of the open (2 no server, 231 busy, ...).
platform::Win32Result<PipeStream> open_service_pipe(const boost::asio::any_io_executor &executor);

// Waits for the service to run, opens its pipe (retrying while it is busy)
// and returns it only when its server is the service's process.
boost::asio::awaitable<common::Result<PipeStream>> connect_service_pipe(PipeClientLimits limits = {});

// One request on its own connection: connect, write the request, read one
// response within the limit, close. An "error" response becomes a failure
// with its message.
boost::asio::awaitable<common::Result<protocol::Response>> request(protocol::Request request,
                                                                   PipeClientLimits limits = {});

// The same under an explicit system root.
platform::Win32Result<PipeStream> open_service_pipe_at(const boost::asio::any_io_executor &executor,
                                                       const std::filesystem::path &root);
boost::asio::awaitable<common::Result<PipeStream>> connect_service_pipe_at(std::filesystem::path root,
                                                                           PipeClientLimits limits = {});
boost::asio::awaitable<common::Result<protocol::Response>> request_at(std::filesystem::path root,
                                                                      protocol::Request request,
                                                                      PipeClientLimits limits = {});

}  // namespace windows
