#pragma once
// Small reads for the proxy handshakes.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "network/stream.h"

namespace network {

// Fills `buffer` completely; false on end of stream or a read error.
inline boost::asio::awaitable<bool> read_exact(NetworkStream &stream, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await stream.read_some(buffer.subspan(done));
    if (!n || *n == 0) co_return false;
    done += *n;
  }
  co_return true;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// The host without its IPv6 brackets: every leading '[' and trailing ']'.
inline std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

}  // namespace network
