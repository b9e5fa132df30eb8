// Feeds arbitrary proxy texts through the address parser and, for every
// accepted one, through the derived values the connect path uses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/proxy_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  auto parsed = network::parse_proxy_url(text);
  if (parsed && *parsed) {
    const network::ProxyUrl &proxy = **parsed;
    if (proxy.host().empty() || network::proxy_port(proxy) == 0) __builtin_trap();
    auto credentials = network::proxy_credentials(proxy);
    if (!credentials) __builtin_trap();  // the parser already decoded them once
    (void)proxy.url().href();
  }
  (void)network::parse_url(text);
  return 0;
}
