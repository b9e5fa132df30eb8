#pragma once
// Owning handles for libssh objects, and the one-time library set-up. Only
// the proxy module includes this header.

#include <libssh/libssh.h>

#include <memory>

namespace proxy {

struct SessionFree {
  void operator()(ssh_session session) const noexcept { ssh_free(session); }
};
struct KeyFree {
  void operator()(ssh_key key) const noexcept { ssh_key_free(key); }
};
struct CharFree {
  void operator()(char *text) const noexcept { ssh_string_free_char(text); }
};
struct HashFree {
  void operator()(unsigned char *hash) const noexcept { ssh_clean_pubkey_hash(&hash); }
};
struct ChannelFree {
  void operator()(ssh_channel channel) const noexcept { ssh_channel_free(channel); }
};

using SessionHandle = std::unique_ptr<ssh_session_struct, SessionFree>;
using KeyHandle = std::unique_ptr<ssh_key_struct, KeyFree>;
using LibsshText = std::unique_ptr<char, CharFree>;
using HashHandle = std::unique_ptr<unsigned char, HashFree>;
using ChannelHandle = std::unique_ptr<ssh_channel_struct, ChannelFree>;

// ssh_init() exactly once per process, before the first session or key.
void ensure_libssh_ready();

}  // namespace proxy
