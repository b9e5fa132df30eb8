// What a proxy answers to the tunnel request, read by the real HTTP CONNECT
// and SOCKS5 handshakes over a socket pair. The input's first byte chooses
// the protocol, whether the address carries credentials and the form of the
// target (name, IPv4, IPv6); the next two choose the piece sizes in which
// the rest, the proxy's reply, arrives. A handshake that succeeds must
// leave the stream exactly behind the reply: what is read afterwards is the
// rest of the input, byte for byte.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../../network/src/stream_impl.h"
#include "fuzz/pieces.h"
#include "network/handshake.h"
#include "network/proxy_url.h"

namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol::socket;

struct Setting {
  bool socks = false;
  bool credentials = false;
  std::string host;
};

Setting setting_of(std::uint8_t choice) {
  static const char *const kHosts[] = {"example.test", "203.0.113.7", "[2001:db8::7]"};
  return {(choice & 1) != 0, (choice & 2) != 0, kHosts[(choice >> 2) % 3]};
}

network::ProxyUrl proxy_of(const Setting &setting) {
  std::string text = setting.socks ? "socks5://" : "http://";
  if (setting.credentials) text += "us%65r:p%40ss@";
  text += "127.0.0.1:1080";
  auto parsed = network::parse_proxy_url(text);
  if (!parsed || !*parsed) __builtin_trap();
  return std::move(**parsed);
}

// How many bytes of `reply` a successful SOCKS5 handshake reads: the method
// choice, the authentication answer when there are credentials, the tunnel
// reply and its bound address.
std::size_t socks_reply_size(std::span<const std::uint8_t> reply, bool credentials) {
  std::size_t at = 2 + (credentials ? 2 : 0) + 4;
  const std::uint8_t type = reply[at - 1];
  if (type == 0x01) return at + 6;
  if (type == 0x04) return at + 18;
  return at + 1 + reply[at] + 2;
}

asio::awaitable<void> connect(network::NetworkStream stream, Setting setting,
                              std::span<const std::uint8_t> reply) {
  const network::ProxyUrl proxy = proxy_of(setting);
  auto status = setting.socks ? co_await network::socks5_connect(stream, setting.host, 22, proxy)
                              : co_await network::http_connect(stream, setting.host, 22, proxy);
  if (!status) {
    if (status.error().empty()) __builtin_trap();
    co_return;
  }
  std::size_t consumed = 0;
  if (setting.socks) {
    consumed = socks_reply_size(reply, setting.credentials);
  } else {
    const std::string_view text(reinterpret_cast<const char *>(reply.data()), reply.size());
    consumed = text.find("\r\n\r\n") + 4;
  }
  if (consumed > reply.size()) __builtin_trap();
  std::vector<std::uint8_t> tunnel;
  std::uint8_t buffer[512];
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) break;
    tunnel.insert(tunnel.end(), buffer, buffer + *n);
  }
  if (!std::equal(tunnel.begin(), tunnel.end(), reply.begin() + static_cast<std::ptrdiff_t>(consumed),
                  reply.end()))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  const Setting setting = setting_of(data[0]);
  const unsigned seed = data[1], largest = 1u + data[2];
  const std::span<const std::uint8_t> reply(data + 3, size - 3);
  asio::io_context io;
  Local proxy(io), client(io);
  asio::local::connect_pair(proxy, client);
  // The handshakes speak over a TCP socket; a stream socket of the same
  // kind serves them here without the network.
  network::TcpSocket tcp(io);
  tcp.assign(asio::ip::tcp::v4(), client.release());
  asio::co_spawn(io, connect(network::make_stream(std::move(tcp)), setting, reply), [&](std::exception_ptr) {
    boost::system::error_code ignored;
    proxy.close(ignored);  // the client is done: stop answering
  });
  asio::co_spawn(io, fuzz::send_in_pieces(proxy, reply, seed, largest), asio::detached);
  io.run();
  return 0;
}
