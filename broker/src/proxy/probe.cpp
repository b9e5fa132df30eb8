#include "proxy/probe.h"

#include "proxy/handshake.h"
#include "proxy/target_route.h"

namespace proxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<common::Result<std::string>> probe_host_key(const protocol::Target &target,
                                                            std::string proxy_text, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  auto socket = co_await open_target_route(target.host, target.port, std::move(proxy_text), limit);
  if (!socket) co_return std::move(socket).take_error();
  auto key = co_await probe_host_key_on(std::move(*socket), deadline);
  if (!key) co_return common::fail(kNoHostKey);
  co_return std::move(*key);
}

}  // namespace proxy
