/*
 * Turns proxy address text into a checked ProxyUrl and takes decoded credentials back out of one.
 * Raw-byte checks come first, then trimming, the prefix test, the general URL parser and at last
 * the limits that hold for proxies alone. Credentials stay percent-encoded inside the URL and are
 * decoded into secret strings on request; parsing decodes them once as a trial, so an undecodable
 * user name or password is refused early.
 */
#include "network/proxy_url.h"

#include "text.h"

namespace network {
namespace {

constexpr const char *kTooLongOrControl = "代理地址无效：最多 512 字节，不能包含控制字符";
constexpr const char *kBadScheme = "代理地址必须使用 HTTP、HTTPS 或 SOCKS5";
constexpr const char *kBadUrl = "代理地址格式无效";
constexpr const char *kNoHost = "代理主机不能为空";
constexpr const char *kBadHostPortOrShape = "代理主机、端口或地址格式无效";
constexpr const char *kBadEncoding = "代理认证信息编码无效";
constexpr const char *kControlInCredential = "代理认证信息包含控制字符";
constexpr const char *kSocksCredentialsTooLong = "SOCKS5 代理认证信息过长";

constexpr std::size_t kMaxProxyText = 512;
constexpr std::size_t kMaxSocksCredential = 255;

// Looks at raw bytes: the text may not even be UTF-8 yet, and a control
// character must be refused before anything is trimmed away.
bool holds_control(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b <= 0x1F || b == 0x7F) return true;
    // U+0080 to U+009F are encoded in UTF-8 as 0xC2 followed by 0x80 to 0x9F, so C2 85 is refused
    // here while C2 A0, a no-break space, passes.
    if (b == 0xC2 && i + 1 < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Walks the text in place (it may carry a password): no decoded copy.
std::optional<std::string_view> trim_white_space(std::string_view text) {
  std::optional<std::size_t> first;
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto c = common::text::next_code_point(text, i);
    if (!c) return std::nullopt;
    if (!text::is_white_space(*c)) {
      if (!first) first = at;
      // After decoding, i stands just past this character, so end leaves out trailing white space
      // only: for " a b " first is 1 and end is 4, which gives "a b".
      end = i;
    }
  }
  if (!first) return text.substr(0, 0);
  return text.substr(*first, end - *first);
}

bool has_proxy_prefix(std::string_view text) {
  for (std::string_view prefix : {"http://", "https://", "socks5://"}) {
    if (text.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

bool acceptable_shape(const ParsedUrl &url) {
  // A missing port compares unequal to zero and passes; only an explicit ":0" fails. The path may
  // be "/" because the parser writes that for a web URL without one. A bare "?" or "#" already
  // counts as a query or fragment and is refused.
  return !url.host->empty() && url.port != std::uint16_t{0} && text::is_clean_host(*url.host) && !url.query &&
         !url.fragment && (url.path.empty() || url.path == "/");
}

}  // namespace

common::Result<std::optional<ProxyUrl>> parse_proxy_url(std::string_view text) {
  if (text.size() > kMaxProxyText || holds_control(text)) return common::fail(kTooLongOrControl);
  auto trimmed = trim_white_space(text);
  if (!trimmed) return common::fail(kBadUrl);
  // Blank text is a success without a proxy, not an error.
  if (trimmed->empty()) return std::optional<ProxyUrl>();
  if (!has_proxy_prefix(*trimmed) || trimmed->find('\\') != std::string_view::npos)
    return common::fail(kBadScheme);

  auto parsed = parse_url(*trimmed);
  if (!parsed) return std::move(parsed).take_error();
  if (!parsed->host) return common::fail(kNoHost);
  if (!acceptable_shape(*parsed)) return common::fail(kBadHostPortOrShape);

  auto credentials = proxy_credentials(*parsed);
  if (!credentials) return std::move(credentials).take_error();
  // The limit counts decoded bytes, so "%41" is one.
  if (parsed->scheme == "socks5" && (credentials->username.size() > kMaxSocksCredential ||
                                     credentials->password.size() > kMaxSocksCredential)) {
    return common::fail(kSocksCredentialsTooLong);
  }
  // The decoded credentials are wiped as they go out of scope.
  return std::optional<ProxyUrl>(ProxyUrl(std::move(*parsed)));
}

std::uint16_t proxy_port(const ProxyUrl &proxy) {
  if (proxy.port()) return *proxy.port();
  if (proxy.scheme() == "socks5") return 1080;
  if (proxy.scheme() == "https") return 443;
  return 80;
}

common::Result<common::SecretString> decode_proxy_credential(std::string_view encoded) {
  common::SecretString decoded;
  text::percent_decode(encoded, decoded);
  // Checked in place: a decoded copy would be one more place for the secret.
  bool control = false;
  // The loop runs on after a control character so that malformed UTF-8 further along is reported
  // as the encoding error: "%01%FF" gives kBadEncoding.
  for (std::size_t i = 0; i < decoded.size();) {
    const auto c = common::text::next_code_point(decoded.view(), i);
    if (!c) return common::fail(kBadEncoding);
    control = control || text::is_control(*c);
  }
  if (control) return common::fail(kControlInCredential);
  return decoded;
}

common::Result<ProxyCredentials> proxy_credentials(const ParsedUrl &url) {
  ProxyCredentials out;
  auto username = decode_proxy_credential(url.username.view());
  if (!username) return std::move(username).take_error();
  out.username = std::move(*username);
  auto password = decode_proxy_credential(url.password.view());
  if (!password) return std::move(password).take_error();  // `out` wipes the user name
  out.password = std::move(*password);
  return out;
}

common::Result<ProxyCredentials> proxy_credentials(const ProxyUrl &proxy) {
  return proxy_credentials(proxy.url());
}

}  // namespace network
