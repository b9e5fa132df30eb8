/*
 * Opens a tunnel through a SOCKS5 proxy over an already connected stream. The exchange runs in
 * lock step: greeting and method choice, user name and password if there are some, then the
 * connect request and its reply. Replies are read to their exact length, so that the first byte
 * left in the stream belongs to the tunnelled connection. A failed step ends the coroutine with an
 * error and leaves the stream part-way through the handshake.
 */
#include <arpa/inet.h>

#include <array>

#include "io.h"
#include "network/handshake.h"

namespace network {
namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kUserPassword = 0x02;
constexpr std::uint8_t kUserPasswordVersion = 0x01;
constexpr std::uint8_t kCommandConnect = 0x01;
constexpr std::uint8_t kAddressIpv4 = 0x01;
constexpr std::uint8_t kAddressName = 0x03;
constexpr std::uint8_t kAddressIpv6 = 0x04;

// The address part of the tunnel request; nullopt for a name too long for
// its one length byte.
std::optional<std::vector<std::uint8_t>> encode_address(std::string_view host) {
  const std::string bare(strip_brackets(host));
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16> raw{};
  if (::inet_pton(AF_INET, bare.c_str(), raw.data()) == 1) {
    out.push_back(kAddressIpv4);
    out.insert(out.end(), raw.begin(), raw.begin() + 4);
  } else if (::inet_pton(AF_INET6, bare.c_str(), raw.data()) == 1) {
    out.push_back(kAddressIpv6);
    out.insert(out.end(), raw.begin(), raw.end());
  } else {
    if (bare.size() >= 256) return std::nullopt;
    out.push_back(kAddressName);
    out.push_back(static_cast<std::uint8_t>(bare.size()));
    out.insert(out.end(), bare.begin(), bare.end());
  }
  return out;
}

boost::asio::awaitable<common::Status> authenticate(NetworkStream &stream,
                                                    const ProxyCredentials &credentials) {
  const auto &user = credentials.username;
  const auto &password = credentials.password;
  // Each length travels in one byte; a longer value would be cut by the casts below and misframe
  // the message.
  if (user.size() > 255 || password.size() > 255) co_return common::fail("SOCKS5 代理认证信息过长");
  common::SecretBuffer message;
  // The exact size, three fixed bytes plus both texts, avoids regrowth that would move the secret.
  // "ab" and "xyz" give 01 02 61 62 03 78 79 7A.
  message.reserve(3 + user.size() + password.size());
  message.push_back(kUserPasswordVersion);
  message.push_back(static_cast<std::uint8_t>(user.size()));
  message.insert(message.end(), user.view().begin(), user.view().end());
  message.push_back(static_cast<std::uint8_t>(password.size()));
  message.insert(message.end(), password.view().begin(), password.view().end());
  const bool sent = static_cast<bool>(co_await stream.write_all(message));
  // Wiped before the result is looked at, so a failed send clears it too.
  common::wipe(message);
  if (!sent) co_return common::fail("SOCKS5 认证发送失败");
  std::array<std::uint8_t, 2> reply{};
  if (!co_await read_exact(stream, reply)) co_return common::fail("SOCKS5 认证响应不完整");
  if (reply[0] != kUserPasswordVersion || reply[1] != 0x00) co_return common::fail("SOCKS5 代理认证失败");
  co_return common::ok();
}

// Reads and drops the bound address and port of the tunnel reply.
boost::asio::awaitable<common::Status> skip_bound_address(NetworkStream &stream, std::uint8_t type) {
  // The longest read is a 255-byte name and two port bytes, 257 in all.
  std::array<std::uint8_t, 258> sink{};
  std::size_t length;
  if (type == kAddressIpv4) {
    // Four address bytes and two for the port; IPv6 below has 16 and two.
    length = 6;
  } else if (type == kAddressIpv6) {
    length = 18;
  } else if (type == kAddressName) {
    // The name's length byte comes first and does not count itself: 11 means 13 more bytes with
    // the port.
    if (!co_await read_exact(stream, std::span(sink).first(1))) co_return common::fail("SOCKS5 响应不完整");
    length = sink[0] + 2u;
  } else {
    co_return common::fail("SOCKS5 响应地址无效");
  }
  if (!co_await read_exact(stream, std::span(sink).first(length)))
    co_return common::fail("SOCKS5 响应不完整");
  co_return common::ok();
}

}  // namespace

boost::asio::awaitable<common::Status> socks5_connect(NetworkStream &stream, std::string host,
                                                      std::uint16_t port, const ProxyUrl &proxy) {
  {
    auto credentials = proxy_credentials(proxy);
    if (!credentials) co_return std::move(credentials).take_error();
    const bool with_password = !credentials->username.empty() || !credentials->password.empty();
    const std::uint8_t method = with_password ? kUserPassword : kNoAuthentication;
    // Only one method is offered, so the proxy must answer with that one; another value, including
    // 0xFF for none acceptable, fails the comparison below.
    const std::array<std::uint8_t, 3> greeting{kVersion, 1, method};
    if (!co_await stream.write_all(greeting)) co_return common::fail("SOCKS5 握手发送失败");
    std::array<std::uint8_t, 2> choice{};
    if (!co_await read_exact(stream, choice)) co_return common::fail("SOCKS5 握手响应不完整");
    if (choice[0] != kVersion || choice[1] != method) co_return common::fail("SOCKS5 代理认证方式不匹配");
    if (with_password) {
      auto status = co_await authenticate(stream, *credentials);
      if (!status) co_return status;
    }
  }  // the decoded credentials are wiped here

  auto address = encode_address(host);
  if (!address) co_return common::fail("SOCKS5 目标主机名过长");
  std::vector<std::uint8_t> request{kVersion, kCommandConnect, 0x00};
  request.insert(request.end(), address->begin(), address->end());
  // Network byte order: port 443 is sent as 01 BB.
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  if (!co_await stream.write_all(request)) co_return common::fail("SOCKS5 隧道请求发送失败");

  std::array<std::uint8_t, 4> reply{};
  // Only the four fixed bytes are read, since the fourth, the address type, decides how many
  // follow.
  if (!co_await read_exact(stream, reply)) co_return common::fail("SOCKS5 隧道响应不完整");
  if (reply[0] != kVersion || reply[2] != 0x00) co_return common::fail("SOCKS5 隧道响应无效");
  if (reply[1] != 0x00) co_return common::fail("SOCKS5 代理拒绝隧道连接");
  co_return co_await skip_bound_address(stream, reply[3]);
}

}  // namespace network
