#pragma once
// The server host-key check toward targets: the key a server presents is
// rendered as OpenSSH public-key text, recorded in a slot shared with the
// code that started the handshake, and accepted only when it equals the
// trusted text byte for byte.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

struct ssh_key_struct;

namespace proxy {

// The last host key the server presented, as OpenSSH text. Shared between
// the handshake (which writes it) and whoever reads it afterwards; the lock
// is held only to replace or copy the text.
class HostKeySlot {
 public:
  void replace(std::string text);
  std::optional<std::string> copy() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

struct TargetClientHandler {
  // The trusted key of the session; empty in the review probe, where every
  // key is refused but still recorded.
  std::string expected_host_key;
  std::shared_ptr<HostKeySlot> presented_host_key;

  // True to accept, false to refuse (a host certificate, or a key that is not
  // the trusted one), an error when the key cannot be rendered (nothing is
  // recorded then).
  common::Result<bool> check_server_key(ssh_key_struct *key) const;
};

inline constexpr char kHostKeyChanged[] =
    "服务器主机指纹已变化，连接已阻止。请在编辑终端窗口，点击『核对主机指纹』，重新核对指纹。";
inline constexpr char kCannotConnect[] = "无法连接服务器";

// The failure text after a handshake that did not complete: the key-changed
// text when the server presented a key other than the trusted one (or none
// is trusted), else "无法连接服务器".
std::string host_key_verdict(const TargetClientHandler &handler);

// "<algorithm> <base64 blob>" of a plain public key.
common::Result<std::string> openssh_public_key_text(ssh_key_struct *key);

// "SHA256:" and the unpadded Base64 of the SHA-256 of the key blob, or an
// empty text when the input is not an OpenSSH public key (algorithm name,
// Base64 blob, optional comment).
std::string host_key_fingerprint(std::string_view key_text);

}  // namespace proxy
