/*
 * Asks an HTTP proxy for a tunnel over an open stream. http_connect builds a single CONNECT
 * request, sends it, reads the reply header up to its blank line and lets judge_status_line decide
 * from the first line alone; the other header lines are read but not interpreted. Success is a 2xx
 * status, after which the next byte on the stream belongs to the tunnel.
 */
#include <openssl/evp.h>

#include <string>

#include "io.h"
#include "network/handshake.h"
#include "text.h"

namespace network {
namespace {

// Counts the closing blank line too. The end is tested before the limit, so a header of exactly
// 16384 bytes still passes.
constexpr std::size_t kMaxReplyHeader = 16384;

constexpr const char *kBadTarget = "连接目标无效";
constexpr const char *kSendFailed = "代理请求发送失败";
constexpr const char *kIncomplete = "代理响应不完整";
constexpr const char *kTooLong = "代理响应头超过限制";
constexpr const char *kInvalid = "代理响应无效";
constexpr const char *kBadProtocol = "代理响应协议无效";
constexpr const char *kAuthFailed = "代理认证失败";

// Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock appends:
// 5 bytes need 4 * 2 + 1 = 9. The returned length, 8 here, leaves the NUL out.
common::SecretString base64(std::string_view bytes) {
  common::SecretBuffer out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(bytes.data()),
                                static_cast<int>(bytes.size()));
  return common::SecretString(
      std::string_view(reinterpret_cast<const char *>(out.data()), static_cast<std::size_t>(n)));
}

// Brackets are removed and put back only around a host with a colon, so "::1" and "[::1]" both
// give "[::1]:22" for port 22.
std::string authority(std::string_view host, std::uint16_t port) {
  const std::string_view bare = strip_brackets(host);
  if (bare.find(':') != std::string_view::npos) return "[" + std::string(bare) + "]:" + std::to_string(port);
  return std::string(bare) + ":" + std::to_string(port);
}

// Splits at Unicode white space; the line must be UTF-8.
std::optional<std::vector<std::u32string>> tokens_of(std::string_view line) {
  auto chars = text::decode_utf8(line);
  if (!chars) return std::nullopt;
  std::vector<std::u32string> tokens;
  std::u32string current;
  for (char32_t c : *chars) {
    if (text::is_white_space(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is cleared before the next token is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// A decimal that fits in 16 bits, with an optional leading '+'.
std::optional<std::uint16_t> parse_status(std::u32string_view token) {
  if (!token.empty() && token.front() == U'+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char32_t c : token) {
    if (c < U'0' || c > U'9') return std::nullopt;
    value = value * 10 + (c - U'0');
    // Checked after every digit, so the value never exceeds 65535 * 10 + 9 before the test and
    // cannot overflow 32 bits, however long the token.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

common::Status judge_status_line(std::string_view line) {
  auto tokens = tokens_of(line);
  if (!tokens) return common::fail(kInvalid);
  if (tokens->empty() || ((*tokens)[0] != U"HTTP/1.0" && (*tokens)[0] != U"HTTP/1.1"))
    return common::fail(kBadProtocol);
  // Anything after the second token is ignored, so "HTTP/1.1 200" without a reason phrase is
  // enough.
  const auto status = tokens->size() > 1 ? parse_status((*tokens)[1]) : std::nullopt;
  if (!status) return common::fail(kInvalid);
  if (*status >= 200 && *status <= 299) return common::ok();
  if (*status == 407) return common::fail(kAuthFailed);
  return common::fail("代理拒绝隧道连接（HTTP " + std::to_string(*status) + "）");
}

// One byte per read, so that tunnel bytes behind the blank line stay unread.
boost::asio::awaitable<common::Result<std::string>> read_reply_header(NetworkStream &stream) {
  std::string header;
  std::uint8_t byte = 0;
  for (;;) {
    auto n = co_await stream.read_some(std::span<std::uint8_t>(&byte, 1));
    // A read error and an early end of stream are reported alike.
    if (!n || *n == 0) co_return common::fail(kIncomplete);
    header.push_back(static_cast<char>(byte));
    if (header.size() >= 4 && header.ends_with("\r\n\r\n")) co_return header;
    if (header.size() >= kMaxReplyHeader) co_return common::fail(kTooLong);
  }
}

}  // namespace

boost::asio::awaitable<common::Status> http_connect(NetworkStream &stream, std::string host,
                                                    std::uint16_t port, const ProxyUrl &proxy) {
  if (host.empty() || !text::is_clean_host(host)) co_return common::fail(kBadTarget);
  const std::string target = authority(host, port);
  common::SecretString request("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n");
  {
    auto credentials = proxy_credentials(proxy);
    // Credentials that cannot be decoded end the attempt before anything is sent.
    if (!credentials) co_return std::move(credentials).take_error();
    // Either part alone is enough to send the header; a user "u" without a password is encoded as
    // "u:".
    if (!credentials->username.empty() || !credentials->password.empty()) {
      common::SecretString joined(credentials->username.view());
      joined.append(":");
      joined.append(credentials->password.view());
      request.append("Proxy-Authorization: Basic ");
      request.append(base64(joined.view()).view());
      request.append("\r\n");
    }
  }
  request.append("\r\n");
  if (!co_await stream.write_all(bytes_of(request.view()))) co_return common::fail(kSendFailed);
  // The request may hold the credentials and is not needed once written, so it is wiped before the
  // wait for the proxy's answer.
  request.wipe();

  auto header = co_await read_reply_header(stream);
  if (!header) co_return std::move(header).take_error();
  // The header ends with a blank line, so the search always finds a line break; the '\r' before it
  // is dropped as white space in tokens_of.
  co_return judge_status_line(std::string_view(*header).substr(0, header->find('\n')));
}

}  // namespace network
