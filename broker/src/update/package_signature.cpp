/*
 * Checks a package's digest against a minisign signature and the release key. Hashing is apart
 * from checking: PackageHasher takes the package in pieces, and verify_package_signature sees just
 * the finished digest. Key and signature both arrive as Base64 around a minisign text file, so
 * decode_base64_text unwraps each before its parser runs. verify then requires a matching key ID,
 * the pre-hashed algorithm and two valid signatures.
 */
#include "update/package_signature.h"

#include <vector>

#include "common/unicode_text.h"
#include "update/release_key.h"

namespace update {

namespace {

bool verify(const minisign::PublicKey &key, const minisign::Signature &signature,
            const PackageDigest &digest) {
  // sodium_init gives 1 when the library is already running, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return false;
  if (key.key_id != signature.key_id) return false;
  // Only the pre-hashed kind: a legacy signature over the raw bytes is refused.
  if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D') return false;
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) !=
      0)
    return false;
  // The trusted comment is bound to the signature by the global signature.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  // The order is fixed by the format: the 64 signature bytes first, then the comment without its
  // prefix or line end.
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  return crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                     signed_comment.size(), key.key.data()) == 0;
}

}  // namespace

PackageHasher::PackageHasher() {
  // Chooses the library's fastest BLAKE2b before the first piece; a library
  // that cannot start fails the signature check itself, so its result is
  // read there.
  [[maybe_unused]] const int started = sodium_init();
  // No key is used. BLAKE2b mixes the output length into its starting state, so finish has to ask
  // for the same length as given here.
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void PackageHasher::update(std::span<const std::uint8_t> piece) {
  crypto_generichash_update(&state_, piece.data(), piece.size());
}

// Ends the hash; the state cannot take further pieces afterwards, so each package needs its own
// hasher.
PackageDigest PackageHasher::finish() {
  PackageDigest digest{};
  crypto_generichash_final(&state_, digest.data(), digest.size());
  return digest;
}

PackageDigest package_digest(std::span<const std::uint8_t> package) {
  PackageHasher hasher;
  hasher.update(package);
  return hasher.finish();
}

// This is the outer Base64 layer; the decoded text is a minisign file whose lines hold Base64 of
// their own.
common::Result<std::string> decode_base64_text(std::string_view text) {
  auto bytes = minisign::decode_base64(text);
  if (!bytes) return common::fail(kSignatureEncodingInvalid);
  std::string decoded(bytes->begin(), bytes->end());
  if (!common::text::is_valid_utf8(decoded)) return common::fail(kSignatureEncodingInvalid);
  return decoded;
}

common::Result<minisign::PublicKey> read_release_key(std::string_view public_key_text) {
  auto key_file = decode_base64_text(public_key_text);
  if (!key_file) return std::move(key_file).take_error();
  auto key = minisign::parse_public_key_file(*key_file);
  if (!key) return common::fail(kReleaseKeyInvalid);
  return *key;
}

// The release key is read first, so a broken key is reported ahead of a fault in the signature.
// The causes for which verify says no all share one text.
common::Status verify_package_signature(const PackageDigest &package, std::string_view signature) {
  auto key = read_release_key(release_public_key());
  if (!key) return std::move(key).take_error();
  auto signature_file = decode_base64_text(signature);
  if (!signature_file) return std::move(signature_file).take_error();
  auto parsed = minisign::parse_signature_file(*signature_file);
  if (!parsed) return common::fail(kSignatureInvalid);
  if (!verify(*key, *parsed, package)) return common::fail(kSignatureRejected);
  return common::ok();
}

}  // namespace update
