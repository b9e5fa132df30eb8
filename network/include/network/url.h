#pragma once
// The part of the WHATWG URL Standard that proxy addresses need: absolute
// URLs of the web schemes http and https (host processing with
// percent-decoding, IDNA and every IPv4 form) and of the scheme
// socks5 (an opaque host). Browsers and the desktop application read proxy
// addresses by these rules, so ours must agree with them to the byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"

namespace network {

struct ParsedUrl {
  std::string scheme;                 // lower case, without ':'
  common::SecretString username;      // percent-encoded, may be empty
  common::SecretString password;      // percent-encoded, empty when absent
  std::optional<std::string> host;    // serialised; nullopt when the URL has none
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  std::string path;                   // serialised path ("", "/", "/a/b")
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The URL serialiser's output. Holds the credentials, hence a secret.
  common::SecretString href() const;
};

// Parses `input` (no base URL) as the URL parser does after it has stripped
// leading and trailing C0 controls and spaces and removed tabs and newlines:
// the caller passes text without any of those. Only the schemes http, https
// and socks5 are understood; any other scheme, and every input on which the
// URL parser returns failure, gives "代理地址格式无效".
common::Result<ParsedUrl> parse_url(std::string_view input);

}  // namespace network
