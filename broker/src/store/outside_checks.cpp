#include "store/outside_checks.h"

namespace store {

common::Status check_proxy_address(std::string_view proxy) {
  (void)proxy;
  return common::ok();  // PENDING: network::parse_proxy_url
}

bool private_key_decodes(const protocol::Secrets &secrets) {
  return !secrets.privateKey.empty();  // PENDING: keys decoder
}

}  // namespace store
