#pragma once
// The way to a target's SSH port: the target checked, the proxy text
// checked, then a connected socket for the SSH library, or one error text.
// Both the connect of a session and the host-key probe of a review go this
// one way, so they accept and refuse the same targets and proxies.
//
// Include only where a coroutine awaits it (pulls in Boost.Asio).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "proxy/connect.h"
#include "platform/paths.h"

namespace proxy {

inline constexpr char kBadTarget[] = "连接目标无效";
inline constexpr char kNetworkTimeout[] = "网络连接或代理握手超时";
inline constexpr char kTargetUnreachable[] = "无法连接目标主机";
inline constexpr char kProxyNotInThisBuild[] = "此版本尚未提供代理连接";

// Refuses port 0 and a host that is empty or holds control characters or
// white space, before anything touches the network.
common::Status check_target_address(const std::string &host, std::uint16_t port);

// Connects within `limit`, counted from this call. An empty proxy text is a
// direct connection.
boost::asio::awaitable<common::Result<platform::FileHandle>> open_target_route(std::string host, std::uint16_t port,
                                                                  std::string proxy_text,
                                                                  std::chrono::steady_clock::duration limit);

// The same, shaped for the connect race, which gives the limit itself.
TargetConnector target_route_connector(std::string host, std::uint16_t port, std::string proxy_text);

}  // namespace proxy
