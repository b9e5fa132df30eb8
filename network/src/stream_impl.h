#pragma once
// The inside of NetworkStream, for the network library's own sources.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <variant>

#include "network/stream.h"

namespace network {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

struct NetworkStream::Impl {
  // A TLS stream is boxed because asio's TLS stream must not move while an
  // operation runs on it, and the bridge keeps it alive on its own.
  std::variant<TcpSocket, std::unique_ptr<TlsStream>> transport;
};

inline NetworkStream make_stream(TcpSocket socket) {
  return NetworkStream(std::make_unique<NetworkStream::Impl>(NetworkStream::Impl{std::move(socket)}));
}
inline NetworkStream make_stream(std::unique_ptr<TlsStream> tls) {
  return NetworkStream(std::make_unique<NetworkStream::Impl>(NetworkStream::Impl{std::move(tls)}));
}

// Relays between a TLS session and one end of a socket pair (see
// NetworkStream::release_descriptor); returns the other end.
common::Result<int> bridge_tls(std::unique_ptr<TlsStream> tls);

}  // namespace network
