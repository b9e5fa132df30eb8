#pragma once
// The two checks the store borrows from other modules: a proxy address
// must parse, and a private key must decode with its passphrase.

#include <string_view>

#include "common/result.h"
#include "protocol/records.h"

namespace store {

// Nothing for an empty text (a direct connection) or an acceptable proxy
// address; otherwise the proxy parser's own error text.
common::Status check_proxy_address(std::string_view proxy);

// True when `secrets.privateKey` decodes as a private key, with
// `secrets.password` as its passphrase when that is not empty.
bool private_key_decodes(const protocol::Secrets &secrets);

}  // namespace store
