#pragma once
// The fixed SSH client configuration toward target servers. A fresh,
// read-only instance is built for each connection attempt and each host-key
// probe and shared with the session that uses it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

struct ssh_session_struct;

namespace proxy {

struct TargetClientConfig {
  // Preference lists in libssh's option syntax. Names libssh 0.10 does not
  // implement (post-quantum key exchange, the 6144- and 7680-bit groups) are
  // dropped by libssh when the list is applied; the extension-negotiation and
  // strict-key-exchange markers are added by libssh itself.
  std::string key_exchange;
  std::string host_keys;
  std::string ciphers;
  std::string macs;
  std::string compression;
  // Signature algorithms the client may use for its own key; includes
  // "ssh-rsa" so that a server without "server-sig-algs" still gets an RSA
  // signature it can check.
  std::string public_key_types;

  // libssh has one data limit for both directions.
  std::uint64_t rekey_bytes = 0;
  std::chrono::seconds rekey_time{0};

  // The session never ends for lack of traffic alone; liveness is the
  // keep-alive's job, run by the session's owner on its own timer.
  std::chrono::seconds keepalive_interval{0};
  unsigned keepalive_limit = 0;

  // Received messages that may wait per channel before the relay stops
  // reading from the server.
  std::size_t channel_buffer = 0;

  // Kept for completeness: libssh 0.10 fixes the group-exchange sizes, the
  // initial channel window and the maximum packet size itself and offers no
  // option to change them.
  std::uint32_t group_exchange_min = 0;
  std::uint32_t group_exchange_preferred = 0;
  std::uint32_t group_exchange_max = 0;
  std::uint32_t initial_window = 0;
  std::uint32_t max_packet = 0;
};

std::shared_ptr<const TargetClientConfig> client_config();

// Puts the configuration on a fresh session before it connects; also turns
// off everything libssh would otherwise read from the user's files (its
// configuration files and known-hosts lists).
common::Status apply_client_config(ssh_session_struct *session, const TargetClientConfig &config);

}  // namespace proxy
