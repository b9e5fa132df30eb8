#pragma once
// The file formats the decoder reads, each into the shared key components.

#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "keys/key_material.h"
#include "keys/private_key.h"

namespace keys {

// Whether `derivation` may run under `limits`: within the bounds, and let
// through by their before_derivation. Every format asks before it derives.
bool derivation_allowed(const KeyDerivation &derivation, const DecodeLimits &limits);

// "-----BEGIN OPENSSH PRIVATE KEY-----" texts.
common::Result<KeyMaterial> decode_openssh(std::string_view text, std::string_view passphrase,
                                           const DecodeLimits &limits);
// The unencrypted OpenSSH text of a key.
common::SecretString encode_openssh(const KeyMaterial &key);

// PEM texts that OpenSSL reads: PKCS#1, SEC1, PKCS#8 and their encrypted forms.
common::Result<KeyMaterial> decode_pem(std::string_view text, std::string_view passphrase,
                                       const DecodeLimits &limits);

// "PuTTY-User-Key-File-2" and "-3" texts.
common::Result<KeyMaterial> decode_ppk(std::string_view text, std::string_view passphrase,
                                       const DecodeLimits &limits);

}  // namespace keys
