/*
 * Builds a connector from the target's host and port and the proxy text, then awaits
 * probe_host_key_with under the given limit and hands its result back unchanged.
 */
#include "proxy/probe.h"

#include "proxy/connect.h"
#include "proxy/target_route.h"

namespace proxy {

boost::asio::awaitable<common::Result<std::string>> probe_host_key(const protocol::Target &target,
                                                                   std::string proxy_text,
                                                                   std::chrono::steady_clock::duration limit) {
  auto connector = target_route_connector(target.host, target.port, std::move(proxy_text));
  co_return co_await probe_host_key_with(std::move(connector), limit);
}

}  // namespace proxy
