#include "store/outside_checks.h"

#include "keys/private_key.h"
#include "network/proxy_url.h"

namespace store {

common::Status check_proxy_address(std::string_view proxy) {
  // Only the verdict matters here: the pending change keeps the text itself.
  auto parsed = network::parse_proxy_url(proxy);
  if (!parsed) return std::move(parsed).take_error();
  return common::ok();
}

bool private_key_decodes(const protocol::Secrets &secrets) {
  // An empty password means no passphrase; the decoded key is dropped (and wiped) at once.
  return keys::decode_private_key(secrets.privateKey.view(), secrets.password.view()).has_value();
}

}  // namespace store
