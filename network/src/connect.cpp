/*
 * Opens the stream to an SSH server through a chain of coroutines that pass the socket on by move.
 * A proxy given as text is parsed first, then the target is checked, and only then does connect
 * run under the time limit. It either dials the target itself or goes through connect_through,
 * which dials the proxy, adds TLS when the scheme is https, and last asks for the tunnel by SOCKS5
 * or HTTP CONNECT. A failing step ends the chain with its error, and the socket closes with the
 * local object that holds it.
 */
#include "network/connect.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/race.h"
#include "io.h"
#include "network/handshake.h"
#include "network/proxy_tls.h"
#include "resolve.h"
#include "stream_impl.h"
#include "text.h"

namespace network {
namespace {

namespace asio = boost::asio;

// Lets open_tcp serve both kinds of first hop while its error still tells the user whether the
// target or the proxy failed.
struct TcpTexts {
  const char *unreachable;
  const char *unconfigurable;
};
constexpr TcpTexts kTargetTexts{"无法连接目标主机", "无法配置连接"};
constexpr TcpTexts kProxyTexts{"无法连接代理服务器", "无法配置代理连接"};

asio::awaitable<common::Result<TcpSocket>> open_tcp(std::string host, std::uint16_t port, TcpTexts texts) {
  const auto endpoints = co_await resolve(std::move(host), port);
  TcpSocket socket(co_await asio::this_coro::executor);
  // A name that yields no address gets the same text as a refused connection; the caller cannot
  // tell them apart.
  if (endpoints.empty()) co_return common::fail(texts.unreachable);
  // Tries the endpoints in order until one accepts, so an error here means that none of them did.
  auto [ec, used] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)used;
  if (ec) co_return common::fail(texts.unreachable);
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return common::fail(texts.unconfigurable);
  co_return std::move(socket);
}

// inet_pton refuses a bracketed IPv6 address, so the caller must strip the brackets first. The 16
// bytes hold either family.
bool is_ip_literal(const std::string &host) {
  unsigned char raw[16];
  return ::inet_pton(AF_INET, host.c_str(), raw) == 1 || ::inet_pton(AF_INET6, host.c_str(), raw) == 1;
}

// A name a certificate can be issued for: ASCII labels of letters, digits,
// '-' and '_', 1 to 63 bytes, no label starting or ending with '-', at most
// 253 bytes with one optional final dot.
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The `<=` gives an empty last label its turn: "a.." loses one dot above and becomes "a.", then
  // start reaches 2, the size, and the empty label there refuses the name.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

asio::awaitable<common::Result<NetworkStream>> open_tls(TcpSocket socket, const std::string &server) {
  auto config = proxy_tls_config();
  if (!config) co_return std::move(config).take_error();
  const bool by_address = is_ip_literal(server);
  if (!by_address && !is_dns_name(server)) co_return common::fail("HTTPS 代理主机名无效");

  // The Asio context frees its handle when destroyed, while the shared configuration frees it too;
  // without this extra reference the same SSL_CTX would be released twice.
  SSL_CTX_up_ref((*config)->native_handle());
  asio::ssl::context context((*config)->native_handle());  // takes the extra reference
  auto tls = std::make_unique<TlsStream>(std::move(socket), context);
  SSL *ssl = tls->native_handle();
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
  // The name must match a subject alternative name, never the subject's common name, and a
  // wildcard has to be a whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param,
                                  X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named;
  if (by_address) {
    // No SNI for an address: the extension carries host names only.
    named = X509_VERIFY_PARAM_set1_ip_asc(param, server.c_str()) == 1;
  } else {
    // The first call tells the proxy which certificate to present, the second makes verification
    // compare that certificate with the name. Both must come before the handshake.
    named = SSL_set_tlsext_host_name(ssl, server.c_str()) == 1 && SSL_set1_host(ssl, server.c_str()) == 1;
  }
  if (!named) co_return common::fail("HTTPS 代理主机名无效");

  auto [ec] =
      co_await tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return common::fail("HTTPS 代理 TLS 握手失败，请检查证书和主机名");
  co_return make_stream(std::move(tls));
}

asio::awaitable<common::Result<NetworkStream>> connect_through(std::string host, std::uint16_t port,
                                                               const ProxyUrl &proxy) {
  const std::string proxy_host(strip_brackets(proxy.host()));
  if (proxy_host.empty()) co_return common::fail("代理主机不能为空");
  auto socket = co_await open_tcp(proxy_host, proxy_port(proxy), kProxyTexts);
  if (!socket) co_return std::move(socket).take_error();

  common::Result<NetworkStream> stream = make_stream(std::move(*socket));
  if (proxy.scheme() == "https") {
    // Takes the TCP socket back out of the plain stream and moves it into the TLS session; the
    // assignment then replaces the emptied stream.
    stream = co_await open_tls(std::move(std::get<TcpSocket>(stream->impl().transport)), proxy_host);
    if (!stream) co_return stream;
  }
  // (g++ 12 miscompiles co_await inside a conditional expression.)
  common::Status tunnel;
  if (proxy.scheme() == "socks5") {
    tunnel = co_await socks5_connect(*stream, host, port, proxy);
  } else {
    tunnel = co_await http_connect(*stream, host, port, proxy);
  }
  if (!tunnel) co_return common::Error{tunnel.error()};
  co_return stream;
}

bool valid_target(const std::string &host, std::uint16_t port) {
  return port != 0 && !host.empty() && text::is_clean_host(host);
}

}  // namespace

asio::awaitable<common::Result<NetworkStream>> connect(std::string host, std::uint16_t port,
                                                       std::optional<ProxyUrl> proxy) {
  // The target name is not resolved here but handed on for the proxy to reach. `proxy` lives in
  // this coroutine's frame, so the reference stays valid until the await ends.
  if (proxy) co_return co_await connect_through(std::move(host), port, *proxy);
  auto socket = co_await open_tcp(std::move(host), port, kTargetTexts);
  if (!socket) co_return std::move(socket).take_error();
  co_return make_stream(std::move(*socket));
}

asio::awaitable<common::Result<NetworkStream>> connect_with_deadline(
    std::string host, std::uint16_t port, std::optional<ProxyUrl> proxy,
    std::chrono::steady_clock::duration limit) {
  if (!valid_target(host, port)) co_return common::fail("连接目标无效");
  // There are two layers of result: the outer one is empty when the limit struck, while the inner
  // one is connect's own and may still carry an error, which is passed on unchanged.
  auto result = co_await common::with_deadline(connect(std::move(host), port, std::move(proxy)), limit);
  if (!result) co_return common::fail("网络连接或代理握手超时");
  co_return std::move(*result);
}

asio::awaitable<common::Result<NetworkStream>> connect_with_deadline(
    std::string host, std::uint16_t port, std::string proxy_text, std::chrono::steady_clock::duration limit) {
  auto proxy = parse_proxy_url(proxy_text);
  if (!proxy) co_return std::move(proxy).take_error();
  // A blank proxy text parses to nullopt, which means a direct connection.
  co_return co_await connect_with_deadline(std::move(host), port, std::move(*proxy), limit);
}

}  // namespace network
