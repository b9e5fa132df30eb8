#include "proxy/target_route.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/race.h"
#include "network/proxy_url.h"

namespace proxy {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

asio::awaitable<common::Result<platform::FileHandle>> open_direct(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  Tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(
      host, std::to_string(port), Tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
  if (resolve_error || endpoints.empty()) co_return common::fail(kTargetUnreachable);
  Tcp::socket socket(executor);
  auto [connect_error, used] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)used;
  if (connect_error) co_return common::fail(kTargetUnreachable);
  boost::system::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
  co_return platform::FileHandle(socket.release());
}

}  // namespace

common::Status check_target_address(const std::string &host, std::uint16_t port) {
  if (port == 0 || host.empty()) return common::fail(kBadTarget);
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f) return common::fail(kBadTarget);
  }
  return common::ok();
}

asio::awaitable<common::Result<platform::FileHandle>> open_target_route(std::string host, std::uint16_t port,
                                                           std::string proxy_text,
                                                           std::chrono::steady_clock::duration limit) {
  // A refused proxy text is the answer before the target is looked at.
  auto proxy = network::parse_proxy_url(proxy_text);
  if (!proxy) co_return std::move(proxy).take_error();
  auto checked = check_target_address(host, port);
  if (!checked) co_return std::move(checked).take_error();
  if (proxy->has_value()) co_return common::fail(kProxyNotInThisBuild);
  auto opened = co_await common::with_deadline(open_direct(std::move(host), port), limit);
  if (!opened) co_return common::fail(kNetworkTimeout);
  co_return std::move(*opened);
}

TargetConnector target_route_connector(std::string host, std::uint16_t port, std::string proxy_text) {
  // Not a coroutine itself: the texts are copied into each attempt, so the
  // connector may be dropped while an attempt runs.
  return [host = std::move(host), port,
          proxy_text = std::move(proxy_text)](std::chrono::steady_clock::duration limit) {
    return open_target_route(host, port, proxy_text, limit);
  };
}

}  // namespace proxy
