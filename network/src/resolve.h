#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

namespace network {

// The addresses of a host: an IP literal as it is, a name through the system
// resolver on a thread of its own, so that a caller's deadline can abandon a
// lookup that hangs. Empty when the name does not resolve.
boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> resolve(std::string host,
                                                                            std::uint16_t port);

}  // namespace network
