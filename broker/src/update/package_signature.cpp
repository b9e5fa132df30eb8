#include "update/package_signature.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "common/unicode_text.h"
#include "update/release_key.h"

namespace update {

namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

struct PublicKey {
  std::array<std::uint8_t, kKeyIdBytes> key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, kKeyIdBytes> key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

// Strict standard Base64 into bytes; nullopt for anything not canonical.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // libsodium takes no null buffers, which an empty text would give.
  if (text.empty()) return std::vector<std::uint8_t>();
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  std::size_t length = 0;
  const char *end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The lines of a minisign file; the final line feed is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<PublicKey> parse_public_key(std::string_view file) {
  const auto lines = lines_of(file);
  if (lines.size() != 2) return std::nullopt;
  auto bytes = decode_base64(lines[1]);
  if (!bytes || bytes->size() != kPublicKeyBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::nullopt;
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), bytes->data() + 2 + kKeyIdBytes, key.key.size());
  return key;
}

std::optional<Signature> parse_signature(std::string_view file) {
  const auto lines = lines_of(file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return std::nullopt;
  auto signature = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!signature || signature->size() != kSignatureBytes || !global || global->size() != crypto_sign_BYTES)
    return std::nullopt;
  Signature out;
  std::memcpy(out.algorithm.data(), signature->data(), 2);
  std::memcpy(out.key_id.data(), signature->data() + 2, kKeyIdBytes);
  std::memcpy(out.signature.data(), signature->data() + 2 + kKeyIdBytes, out.signature.size());
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(out.global_signature.data(), global->data(), out.global_signature.size());
  return out;
}

bool verify(const PublicKey &key, const Signature &signature, std::span<const std::uint8_t> package) {
  if (sodium_init() < 0) return false;
  if (key.key_id != signature.key_id) return false;
  // Only the pre-hashed kind: a legacy signature over the raw bytes is refused.
  if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D') return false;
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  if (crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0) != 0)
    return false;
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) !=
      0)
    return false;
  // The trusted comment is bound to the signature by the global signature.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  return crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                     signed_comment.size(), key.key.data()) == 0;
}

}  // namespace

common::Result<std::string> decode_base64_text(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes) return common::fail(kSignatureEncodingInvalid);
  std::string decoded(bytes->begin(), bytes->end());
  if (!common::text::is_valid_utf8(decoded)) return common::fail(kSignatureEncodingInvalid);
  return decoded;
}

common::Status verify_package_signature_with(std::string_view public_key_text,
                                             std::span<const std::uint8_t> package,
                                             std::string_view signature) {
  auto key_file = decode_base64_text(public_key_text);
  if (!key_file) return std::move(key_file).take_error();
  auto key = parse_public_key(*key_file);
  if (!key) return common::fail(kReleaseKeyInvalid);
  auto signature_file = decode_base64_text(signature);
  if (!signature_file) return std::move(signature_file).take_error();
  auto parsed = parse_signature(*signature_file);
  if (!parsed) return common::fail(kSignatureInvalid);
  if (!verify(*key, *parsed, package)) return common::fail(kSignatureRejected);
  return common::ok();
}

common::Status verify_package_signature(std::span<const std::uint8_t> package, std::string_view signature) {
  return verify_package_signature_with(release_public_key(), package, signature);
}

}  // namespace update
