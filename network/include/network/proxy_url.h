#pragma once
// Proxy addresses: the text a desktop session names its proxy with, checked
// once when a change is staged and again before every connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "network/url.h"

namespace network {

// A proxy address that passed every check of parse_proxy_url. Only
// parse_proxy_url makes one, so holding one means the checks held.
class ProxyUrl {
 public:
  const std::string &scheme() const { return url_.scheme; }  // "http", "https" or "socks5"
  // Never empty; an IPv6 address keeps its brackets.
  const std::string &host() const { return *url_.host; }
  // The explicit port, never 0; absent for the scheme's default.
  std::optional<std::uint16_t> port() const { return url_.port; }
  // The user information as written in the address (percent-encoded).
  const common::SecretString &username() const { return url_.username; }
  const common::SecretString &password() const { return url_.password; }
  const ParsedUrl &url() const { return url_; }

 private:
  explicit ProxyUrl(ParsedUrl url) : url_(std::move(url)) {}
  friend common::Result<std::optional<ProxyUrl>> parse_proxy_url(std::string_view text);
  ParsedUrl url_;
};

struct ProxyCredentials {
  common::SecretString username;
  common::SecretString password;  // empty when the address has none
};

// No proxy (nullopt) for a text that is empty after trimming white space, a
// checked ProxyUrl, or one of the fixed refusal texts.
common::Result<std::optional<ProxyUrl>> parse_proxy_url(std::string_view text);

// The explicit port, else 1080 for socks5, 443 for https and 80 otherwise.
std::uint16_t proxy_port(const ProxyUrl &proxy);

// The user name and password, percent-decoded.
common::Result<ProxyCredentials> proxy_credentials(const ProxyUrl &proxy);
common::Result<ProxyCredentials> proxy_credentials(const ParsedUrl &url);

// One percent-encoded credential part, decoded; it must be UTF-8 without
// control characters.
common::Result<common::SecretString> decode_proxy_credential(std::string_view encoded);

}  // namespace network
