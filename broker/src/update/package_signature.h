#pragma once
// The release signature of an update package: a minisign signature made in
// the pre-hashed mode (Ed25519 over the BLAKE2b-512 digest of the package)
// with the release key. Legacy signatures over the raw bytes are refused.
// The package is hashed piece by piece, so it never has to be in memory
// whole.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "update/minisign_files.h"

namespace update {

inline constexpr char kSignatureEncodingInvalid[] = "发布签名编码无效";
inline constexpr char kReleaseKeyInvalid[] = "发布公钥无效";
inline constexpr char kSignatureInvalid[] = "发布签名无效";
inline constexpr char kSignatureRejected[] = "更新包发布签名验证失败";

// The BLAKE2b-512 digest that a pre-hashed signature signs.
using PackageDigest = std::array<std::uint8_t, crypto_generichash_BYTES_MAX>;

class PackageHasher {
 public:
  PackageHasher();
  void update(std::span<const std::uint8_t> piece);
  PackageDigest finish();

 private:
  crypto_generichash_state state_;
};

// The digest of a package held in memory.
PackageDigest package_digest(std::span<const std::uint8_t> package);

// Canonical standard Base64 (padding as written, no white space, no
// leftover bits) of UTF-8 text.
common::Result<std::string> decode_base64_text(std::string_view text);

// The key of a public-key text (Base64 of a minisign public-key file):
// "发布签名编码无效" when the text is no such Base64, "发布公钥无效"
// when what it holds is no minisign public key.
common::Result<minisign::PublicKey> read_release_key(std::string_view public_key_text);

// Against the release key of this build.
common::Status verify_package_signature(const PackageDigest &package, std::string_view signature);

}  // namespace update
