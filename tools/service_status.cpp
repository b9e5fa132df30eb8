// Asks the running VarkoBroker service over its pipe whether it is ready,
// the way the desktop does first: `service_status`. Prints the answer and
// exits 0 when the service answered ready, 1 otherwise.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <optional>
#include <variant>

#include "protocol/request.h"
#include "protocol/response.h"
#include "windows/pipe_client.h"

namespace {

// co_spawn hands its result over only when it can be made empty first.
boost::asio::awaitable<std::optional<common::Result<protocol::Response>>> ask() {
  co_return co_await windows::request(protocol::Request(protocol::requests::Status{}));
}

}  // namespace

int main() {
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, ask(), boost::asio::use_future);
  io.run();
  auto response = std::move(*answer.get());
  if (!response) {
    std::fprintf(stderr, "%s\n", response.error().c_str());
    return 1;
  }
  if (const auto *ready = std::get_if<protocol::Response::Ready>(&response->value)) {
    std::printf("凭据服务就绪（协议版本 %u）\n", ready->version);
    return 0;
  }
  std::fprintf(stderr, "凭据服务的回答无效\n");
  return 1;
}
