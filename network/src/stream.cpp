/*
 * Gives plain TCP and TLS connections one set of read, write and close operations. Reads and
 * writes first check that the stream still holds its transport, then run the same templated
 * coroutine on whichever kind it is and turn asio error codes into results. Moving the stream away
 * or releasing its descriptor empties it, after which reads and writes fail and the executor is
 * empty.
 */
#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "stream_impl.h"

namespace network {
namespace {

namespace asio = boost::asio;

constexpr const char *kBroken = "网络连接读写失败";
constexpr const char *kReleased = "网络连接已移交";

template <class S>
asio::awaitable<common::Result<std::size_t>> read_some_on(S &stream, std::span<std::uint8_t> buffer) {
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                 asio::as_tuple(asio::use_awaitable));
  // Bytes that arrive together with an error are delivered first; checking the error before the
  // count would lose them.
  if (n > 0) co_return n;
  // A proxy that drops TCP without close_notify has still ended the stream.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
  if (ec) co_return common::fail(kBroken);
  // No error and no bytes, as for an empty buffer; the caller sees the same zero as at the end of
  // the stream.
  co_return std::size_t{0};
}

template <class S, class Buffers>
asio::awaitable<common::Status> write_on(S &stream, const Buffers &buffers) {
  auto [ec, n] = co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return common::fail(kBroken);
  co_return common::ok();
}

// Runs `f` on whichever transport the stream holds.
template <class F>
auto on_transport(NetworkStream::Impl &impl, F &&f) {
  // Both calls of f must have the same return type, since it is deduced from these two returns.
  if (auto *tcp = std::get_if<TcpSocket>(&impl.transport)) return f(*tcp);
  return f(*std::get<std::unique_ptr<TlsStream>>(impl.transport));
}

// Copies only pointers and lengths; the bytes must stay valid until the write is done.
std::vector<asio::const_buffer> as_buffers(std::span<const std::span<const std::uint8_t>> pieces) {
  std::vector<asio::const_buffer> out;
  out.reserve(pieces.size());
  for (auto piece : pieces) out.emplace_back(piece.data(), piece.size());
  return out;
}

}  // namespace

NetworkStream::NetworkStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because deleting or replacing the unique_ptr needs the complete Impl from
// stream_impl.h.
NetworkStream::NetworkStream(NetworkStream &&) noexcept = default;
NetworkStream &NetworkStream::operator=(NetworkStream &&) noexcept = default;
NetworkStream::~NetworkStream() = default;

bool NetworkStream::is_tls() const { return impl_ && impl_->transport.index() == 1; }

asio::any_io_executor NetworkStream::executor() const {
  if (!impl_) return {};
  return on_transport(*impl_, [](auto &s) -> asio::any_io_executor { return s.get_executor(); });
}

asio::awaitable<common::Result<std::size_t>> NetworkStream::read_some(std::span<std::uint8_t> buffer) {
  if (!impl_) co_return common::fail(kReleased);
  co_return co_await on_transport(*impl_, [&](auto &s) { return read_some_on(s, buffer); });
}

asio::awaitable<common::Status> NetworkStream::write_all(std::span<const std::uint8_t> bytes) {
  if (!impl_) co_return common::fail(kReleased);
  const asio::const_buffer buffer(bytes.data(), bytes.size());
  co_return co_await on_transport(*impl_, [&](auto &s) { return write_on(s, buffer); });
}

asio::awaitable<common::Status> NetworkStream::write_all(
    std::span<const std::span<const std::uint8_t>> pieces) {
  if (!impl_) co_return common::fail(kReleased);
  const auto buffers = as_buffers(pieces);
  co_return co_await on_transport(*impl_, [&](auto &s) { return write_on(s, buffers); });
}

asio::awaitable<common::Status> NetworkStream::flush() {
  if (!impl_) co_return common::fail(kReleased);
  // Nothing is held back here: write_all returns once the transport has taken the bytes.
  co_return common::ok();
}

asio::awaitable<common::Status> NetworkStream::shutdown() {
  if (!impl_) co_return common::fail(kReleased);
  boost::system::error_code ec;
  if (auto *tcp = std::get_if<TcpSocket>(&impl_->transport)) {
    // Closes only the sending side, so the peer's remaining data can still be read.
    tcp->shutdown(TcpSocket::shutdown_send, ec);
  } else {
    std::tie(ec) =
        co_await std::get<1>(impl_->transport)->async_shutdown(asio::as_tuple(asio::use_awaitable));
    // A peer that just closes the connection instead of answering close_notify counts as an
    // ordinary end.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ec = {};
  }
  if (ec) co_return common::fail(kBroken);
  co_return common::ok();
}

common::Result<int> NetworkStream::release_descriptor() {
  if (!impl_) return common::fail(kReleased);
  // Taken out first, so the stream counts as released even if a later step fails.
  auto impl = std::move(impl_);
  if (auto *tls = std::get_if<std::unique_ptr<TlsStream>>(&impl->transport))
    return bridge_tls(std::move(*tls));
  boost::system::error_code ec;
  // release gives up the descriptor without closing it, so it outlives impl and the caller has to
  // close it.
  const int fd = std::get<TcpSocket>(impl->transport).release(ec);
  if (ec || fd < 0) return common::fail(kBroken);
  // Hand over a plain blocking descriptor; the new owner decides its mode.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace network
