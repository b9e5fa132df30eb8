#include "proxy/target_route.h"

#include "network/connect.h"

namespace proxy {

namespace asio = boost::asio;

namespace {

asio::awaitable<common::Result<platform::FileHandle>> open_target_route(
    std::string host, std::uint16_t port, std::string proxy_text, std::chrono::steady_clock::duration limit) {
  auto stream = co_await network::connect_with_deadline(std::move(host), port, std::move(proxy_text), limit);
  if (!stream) co_return std::move(stream).take_error();
  // A TLS tunnel keeps relaying between its session and the descriptor's
  // other end after this.
  auto descriptor = stream->release_descriptor();
  if (!descriptor) co_return std::move(descriptor).take_error();
  co_return platform::FileHandle(*descriptor);
}

}  // namespace

TargetConnector target_route_connector(std::string host, std::uint16_t port, std::string proxy_text) {
  // Not a coroutine itself: the texts are copied into each attempt, so the
  // connector may be dropped while an attempt runs.
  return [host = std::move(host), port,
          proxy_text = std::move(proxy_text)](std::chrono::steady_clock::duration limit) {
    return open_target_route(host, port, proxy_text, limit);
  };
}

}  // namespace proxy
