#pragma once
// A connected byte stream toward an SSH server: the TCP connection itself, or
// a TLS session to an HTTPS proxy that carries the tunnel. After a proxy
// handshake the stream stands exactly behind the proxy's reply, so the first
// byte read comes from the target. Dropping it closes the connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"

namespace network {

class NetworkStream {
 public:
  struct Impl;

  explicit NetworkStream(std::unique_ptr<Impl> impl);
  NetworkStream(NetworkStream &&) noexcept;
  NetworkStream &operator=(NetworkStream &&) noexcept;
  ~NetworkStream();

  bool is_tls() const;
  boost::asio::any_io_executor executor() const;

  // Reads at least one byte; 0 means the peer ended the stream.
  boost::asio::awaitable<common::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
  boost::asio::awaitable<common::Status> write_all(std::span<const std::uint8_t> bytes);
  // Writes several buffers as one gathered write.
  boost::asio::awaitable<common::Status> write_all(std::span<const std::span<const std::uint8_t>> pieces);
  // Nothing is buffered on our side; kept for callers that flush by habit.
  boost::asio::awaitable<common::Status> flush();
  // Ends our direction: close_notify for TLS, a TCP half-close otherwise.
  boost::asio::awaitable<common::Status> shutdown();

  // Hands the connection over as a blocking descriptor for a library that does
  // its own I/O (the SSH library). A TCP stream gives up its socket. A TLS
  // stream gives one end of a socket pair and keeps relaying between the other
  // end and the TLS session on its executor, with bounded buffers; an end of
  // stream on either side is passed on as a half-close, an error closes both,
  // and the relay stops once both directions have ended. The caller owns the
  // descriptor; the stream is empty afterwards.
  common::Result<int> release_descriptor();

  Impl &impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace network
