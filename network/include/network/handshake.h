#pragma once
// The tunnel requests spoken to a proxy over an already open stream. On
// success the stream stands right behind the proxy's reply.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "network/proxy_url.h"
#include "network/stream.h"

namespace network {

// HTTP CONNECT, with Basic credentials when the address has any. The target
// host is checked here as well, so that no path can put a line break or other
// control character into the request ("连接目标无效").
boost::asio::awaitable<common::Status> http_connect(NetworkStream &stream, std::string host,
                                                    std::uint16_t port, const ProxyUrl &proxy);

// SOCKS5 (RFC 1928), with user name and password (RFC 1929) when the address
// has any. A name is passed to the proxy unresolved.
boost::asio::awaitable<common::Status> socks5_connect(NetworkStream &stream, std::string host,
                                                      std::uint16_t port, const ProxyUrl &proxy);

}  // namespace network
