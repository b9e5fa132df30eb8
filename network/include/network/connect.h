#pragma once
// Opening the byte stream to an SSH server: directly or through an HTTP,
// HTTPS or SOCKS5 proxy.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "network/proxy_url.h"
#include "network/stream.h"

namespace network {

// What the SSH proxy allows a connection and its proxy handshake.
inline constexpr std::chrono::steady_clock::duration kConnectLimit = std::chrono::seconds(20);

// Connects without a time limit of its own. Every TCP connection it opens has
// TCP_NODELAY set.
boost::asio::awaitable<common::Result<NetworkStream>> connect(std::string host, std::uint16_t port,
                                                              std::optional<ProxyUrl> proxy);

// Checks the target (port not 0; host not empty, without control characters
// or white space: "连接目标无效") before any network activity, then runs
// connect under `limit`, counted from this call. At the limit the attempt is
// abandoned, everything it opened is closed, and the result is
// "网络连接或代理握手超时".
boost::asio::awaitable<common::Result<NetworkStream>> connect_with_deadline(
    std::string host, std::uint16_t port, std::optional<ProxyUrl> proxy,
    std::chrono::steady_clock::duration limit = kConnectLimit);

// The same for a proxy given as text: the text is parsed first, and a
// refused text is the result before the target is even looked at.
boost::asio::awaitable<common::Result<NetworkStream>> connect_with_deadline(
    std::string host, std::uint16_t port, std::string proxy_text,
    std::chrono::steady_clock::duration limit = kConnectLimit);

}  // namespace network
