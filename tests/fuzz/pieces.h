#pragma once
// For the targets that feed a reader over a socket pair: writes bytes in
// pieces whose sizes `seed` and `largest` (at most 256) choose, pausing
// after each so that the reader sees them arrive apart, then ends the
// writing direction. Stops quietly when the reader has closed its end.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzz {

template <class Socket>
boost::asio::awaitable<void> send_in_pieces(Socket &socket, std::span<const std::uint8_t> bytes,
                                            unsigned seed, unsigned largest) {
  namespace asio = boost::asio;
  for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
    const std::size_t piece = std::min<std::size_t>(1 + (seed * (i + 1)) % largest, bytes.size() - at);
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(bytes.data() + at, piece),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    at += written;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

}  // namespace fuzz
