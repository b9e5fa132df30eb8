#include "proxy/target_config.h"

#include <libssh/libssh.h>

namespace proxy {

std::shared_ptr<const TargetClientConfig> client_config() {
  auto config = std::make_shared<TargetClientConfig>();
  config->key_exchange =
      "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,"
      "diffie-hellman-group-exchange-sha256,diffie-hellman-group18-sha512,diffie-hellman-group17-sha512,"
      "diffie-hellman-group16-sha512,diffie-hellman-group15-sha512,diffie-hellman-group14-sha256";
  config->host_keys =
      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
      "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
  config->ciphers = "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
  config->macs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
  config->compression = "none";
  config->public_key_types =
      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
      "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
  config->rekey_bytes = 1ull << 30;
  config->rekey_time = std::chrono::seconds(3600);
  config->keepalive_interval = std::chrono::seconds(30);
  config->keepalive_limit = 3;
  config->channel_buffer = 32;
  config->group_exchange_min = 3072;
  config->group_exchange_preferred = 8192;
  config->group_exchange_max = 8192;
  config->initial_window = 2 * 1024 * 1024;
  config->max_packet = 32768;
  return config;
}

namespace {

const char kRefused[] = "无法连接服务器";

bool set_text(ssh_session session, ssh_options_e option, const std::string &value) {
  return ssh_options_set(session, option, value.c_str()) == SSH_OK;
}

}  // namespace

common::Status apply_client_config(ssh_session_struct *session, const TargetClientConfig &config) {
  int no = 0;
  bool ok = ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK;
  // The trusted key is checked by our own handler; libssh must neither read
  // nor write a known-hosts file of whatever account the service runs as.
  ok = ok && ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK;
  // Left unset, libssh looks up the local account's name and home directory
  // when it connects; the service's virtual account has neither, and the
  // connect would fail before the first byte. Logins name their user
  // explicitly, and nothing is read from this directory.
  ok = ok && ssh_options_set(session, SSH_OPTIONS_SSH_DIR, "/nonexistent") == SSH_OK;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_USER, "varko") == SSH_OK;
  ok = ok && set_text(session, SSH_OPTIONS_KEY_EXCHANGE, config.key_exchange);
  ok = ok && set_text(session, SSH_OPTIONS_HOSTKEYS, config.host_keys);
  ok = ok && set_text(session, SSH_OPTIONS_CIPHERS_C_S, config.ciphers);
  ok = ok && set_text(session, SSH_OPTIONS_CIPHERS_S_C, config.ciphers);
  ok = ok && set_text(session, SSH_OPTIONS_HMAC_C_S, config.macs);
  ok = ok && set_text(session, SSH_OPTIONS_HMAC_S_C, config.macs);
  ok = ok && set_text(session, SSH_OPTIONS_COMPRESSION_C_S, config.compression);
  ok = ok && set_text(session, SSH_OPTIONS_COMPRESSION_S_C, config.compression);
  ok = ok && set_text(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, config.public_key_types);
  std::uint64_t rekey_bytes = config.rekey_bytes;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) == SSH_OK;
  std::uint32_t rekey_seconds = static_cast<std::uint32_t>(config.rekey_time.count());
  ok = ok && ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &rekey_seconds) == SSH_OK;
  int yes = 1;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_NODELAY, &yes) == SSH_OK;
  if (!ok) return common::fail(kRefused);
  return common::ok();
}

}  // namespace proxy
