/*
 * Renders server keys as one-line text, compares that text with the trusted one, and afterwards
 * picks the message for a failed handshake. check_server_key writes the presented key to the
 * shared slot before it decides, and host_key_verdict reads that slot, so a changed key is
 * reported only if the check ran first. The fingerprint path is separate: it parses key text back
 * into a key and hashes that.
 */
#include "proxy/host_key.h"

#include "proxy/libssh_handles.h"

namespace proxy {

void HostKeySlot::replace(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

std::optional<std::string> HostKeySlot::copy() const {
  std::lock_guard lock(mutex_);
  return text_;
}

namespace {

bool is_certificate(enum ssh_keytypes_e type) {
  switch (type) {
    case SSH_KEYTYPE_DSS_CERT01:
    case SSH_KEYTYPE_RSA_CERT01:
    case SSH_KEYTYPE_ECDSA_P256_CERT01:
    case SSH_KEYTYPE_ECDSA_P384_CERT01:
    case SSH_KEYTYPE_ECDSA_P521_CERT01:
    case SSH_KEYTYPE_ED25519_CERT01:
    case SSH_KEYTYPE_SK_ECDSA_CERT01:
    case SSH_KEYTYPE_SK_ED25519_CERT01:
      return true;
    default:
      return false;
  }
}

// Splits "<algorithm> <base64>[ <comment>]" on blanks; nothing else parses.
bool split_key_text(std::string_view text, std::string &algorithm, std::string &blob) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < text.size() && !blank(text[i])) ++i;
  // A leading blank leaves i at 0, and a lone algorithm name runs to the end; either way a field
  // is missing.
  if (i == 0 || i == text.size()) return false;
  algorithm.assign(text.substr(0, i));
  while (i < text.size() && blank(text[i])) ++i;
  std::size_t start = i;
  while (i < text.size() && !blank(text[i])) ++i;
  if (i == start) return false;
  blob.assign(text.substr(start, i - start));
  // The scan covers the comment too: a second line fails the parse, as does a NUL, which would cut
  // c_str() short.
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

}  // namespace

common::Result<bool> TargetClientHandler::check_server_key(ssh_key_struct *key) const {
  // A certificate is refused before the slot is written, so with nothing recorded earlier the
  // verdict is kCannotConnect, not kHostKeyChanged.
  if (is_certificate(ssh_key_type(key))) return false;
  auto text = openssh_public_key_text(key);
  if (!text) return std::move(text).take_error();
  presented_host_key->replace(*text);
  return !expected_host_key.empty() && expected_host_key == *text;
}

std::string host_key_verdict(const TargetClientHandler &handler) {
  auto recorded = handler.presented_host_key->copy();
  if (!recorded) return kCannotConnect;
  // The trusted key was presented, so the handshake failed for another reason.
  if (*recorded == handler.expected_host_key && !handler.expected_host_key.empty()) return kCannotConnect;
  return kHostKeyChanged;
}

common::Result<std::string> openssh_public_key_text(ssh_key_struct *key) {
  const char *name = ssh_key_type_to_char(ssh_key_type(key));
  char *blob = nullptr;
  if (name == nullptr || ssh_pki_export_pubkey_base64(key, &blob) != SSH_OK) {
    return common::fail(kCannotConnect);
  }
  LibsshText owned(blob);
  return std::string(name) + " " + owned.get();
}

std::string host_key_fingerprint(std::string_view key_text) {
  ensure_libssh_ready();
  std::string algorithm, blob;
  if (!split_key_text(key_text, algorithm, blob)) return {};
  enum ssh_keytypes_e type = ssh_key_type_from_name(algorithm.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return {};
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(blob.c_str(), type, &raw) != SSH_OK) return {};
  KeyHandle key(raw);
  // The algorithm named in the text must match the key decoded from the blob.
  if (ssh_key_type(key.get()) != type) return {};
  unsigned char *hash = nullptr;
  std::size_t length = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) return {};
  HashHandle owned_hash(hash);
  char *text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  if (text == nullptr) return {};
  std::string result(text);
  ssh_string_free_char(text);
  return result;
}

}  // namespace proxy
