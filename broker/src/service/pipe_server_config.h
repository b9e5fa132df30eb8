#pragma once
// The configuration of the SSH server that a connection task runs over the
// pipe once a target is connected: one Ed25519 host key made at random for
// each start of the service and never stored, and the queue capacities.
// Immutable once made; every connection task holds a shared reference.

#include <cstddef>
#include <memory>

#include "common/result.h"

struct ssh_key_struct;

namespace service {

struct PipeServerConfig {
  struct KeyDeleter {
    void operator()(ssh_key_struct *key) const;
  };

  // Messages queued from the session to one channel, and from channels to
  // the session task.
  static constexpr std::size_t kChannelQueueCapacity = 32;
  static constexpr std::size_t kSessionQueueCapacity = 32;

  std::unique_ptr<ssh_key_struct, KeyDeleter> host_key;
};

// Fails with "无法生成管道会话密钥" when no key can be made.
common::Result<std::shared_ptr<const PipeServerConfig>> new_pipe_server_config();

}  // namespace service
