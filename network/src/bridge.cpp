#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "stream_impl.h"

namespace network {
namespace {

namespace asio = boost::asio;
using LocalSocket = asio::local::stream_protocol::socket;

// Each direction holds at most one buffer of this size in flight.
constexpr std::size_t kRelayBuffer = 16 * 1024;

bool is_end_of_stream(const boost::system::error_code &ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Copies from `from` to `to` until `from` ends, then half-closes `to` with
// `end`. Errors leave as exceptions, which stop the other direction too.
template <class From, class To, class End>
asio::awaitable<void> pump(From &from, To &to, End end) {
  std::array<std::uint8_t, kRelayBuffer> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::use_awaitable);
      continue;
    }
    if (is_end_of_stream(ec)) break;
    if (ec) throw boost::system::system_error(ec);
  }
  end();
}

asio::awaitable<void> relay(std::unique_ptr<TlsStream> tls, LocalSocket local) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  try {
    // TLS cannot be half-closed while a read runs on the same session, so
    // the end of the local side reaches the proxy as a TCP half-close.
    co_await (pump(*tls, local, [&] { local.shutdown(LocalSocket::shutdown_send, ignored); }) &&
              pump(local, *tls, [&] { tls->next_layer().shutdown(TcpSocket::shutdown_send, ignored); }));
  } catch (const std::exception &) {
    // Closing both below is how the failure reaches each side.
  }
  local.close(ignored);
  tls->next_layer().close(ignored);
}

}  // namespace

common::Result<int> bridge_tls(std::unique_ptr<TlsStream> tls) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return common::fail("无法建立 TLS 转接");
  const auto executor = tls->get_executor();
  LocalSocket local(executor);
  boost::system::error_code ec;
  local.assign(asio::local::stream_protocol(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return common::fail("无法建立 TLS 转接");
  }
  asio::co_spawn(asio::make_strand(executor), relay(std::move(tls), std::move(local)), asio::detached);
  return fds[1];
}

}  // namespace network
