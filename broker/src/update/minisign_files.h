#pragma once
// The two minisign files an update is checked with, read line by line as
// minisign 0.11 itself reads them: each line through a buffer of fixed
// size, a line's text ending at its first carriage return, line feed or
// NUL, so that CRLF and LF line ends both serve and whatever follows the
// lines that count is ignored. The Base64 inside a line is read strictly:
// canonical standard Base64, padding as written, nothing around it.
//
// Plain code over bytes (libsodium only): the build also runs it on the
// release key it is given.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update::minisign {

inline constexpr std::size_t kKeyIdBytes = 8;

struct PublicKey {
  std::array<std::uint8_t, kKeyIdBytes> key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  // "ED": Ed25519 over the BLAKE2b-512 digest of the file; "Ed": over the
  // file itself (the legacy kind).
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, kKeyIdBytes> key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

// Canonical standard Base64 into bytes; nullopt for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// A public-key file: any first line, then the key line (an Ed25519 key).
std::optional<PublicKey> parse_public_key_file(std::string_view file);

// A signature file: the untrusted comment, the signature line, the trusted
// comment and the global signature.
std::optional<Signature> parse_signature_file(std::string_view file);

}  // namespace update::minisign
