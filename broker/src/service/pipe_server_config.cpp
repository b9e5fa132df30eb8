/*
 * Makes an Ed25519 key with libssh and hands it out inside a shared read-only configuration, which
 * frees the key together with its last reference.
 */
#include "service/pipe_server_config.h"

#include <libssh/libssh.h>

namespace service {

void PipeServerConfig::KeyDeleter::operator()(ssh_key_struct *key) const { ssh_key_free(key); }

common::Result<std::shared_ptr<const PipeServerConfig>> new_pipe_server_config() {
  ssh_key key = nullptr;
  // The size argument is ignored for Ed25519.
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK || key == nullptr) {
    return common::fail("无法生成管道会话密钥");
  }
  auto config = std::make_shared<PipeServerConfig>();
  // From here the config owns the key.
  config->host_key.reset(key);
  return std::shared_ptr<const PipeServerConfig>(std::move(config));
}

}  // namespace service
