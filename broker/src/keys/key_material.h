#pragma once
// The components of a private key, whatever file it came from, and what is
// derived from them: the SSH public-key blob and the key's own fields in an
// OpenSSH private section. Every file format decodes into this, so one check
// and one writer serve them all.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "keys/wire.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace keys {

enum class KeyType { Rsa, Ecdsa, Ed25519 };

// Big-endian magnitudes for the numbers; raw bytes for the rest.
struct KeyMaterial {
  KeyType type = KeyType::Ed25519;
  // Ecdsa: "nistp256", "nistp384" or "nistp521".
  std::string curve;
  // Rsa.
  common::SecretBuffer n, e, d, iqmp, p, q;
  // Ecdsa: the uncompressed public point and the private scalar.
  common::SecretBuffer point, scalar;
  // Ed25519: the 32-byte public key and the 32-byte seed.
  common::SecretBuffer public_key, seed;
  // Free text kept from files that carry one.
  std::string comment;
};

// The SSH algorithm name ("ssh-rsa", "ecdsa-sha2-nistp256", "ssh-ed25519").
std::string algorithm_name(const KeyMaterial &key);

// Parses an algorithm name into a type and (for ECDSA) curve.
std::optional<KeyMaterial> material_for_algorithm(std::string_view name);

// The public-key blob as SSH sends it.
common::SecretBuffer public_blob(const KeyMaterial &key);

// Appends the key's fields in OpenSSH's private-section order (after the
// algorithm name, before the comment).
void write_private_fields(const KeyMaterial &key, WireWriter &out);

// Reads the fields written by write_private_fields into `key` (whose type is
// set). Checks sizes only; check_key_pair checks that they belong together.
bool read_private_fields(WireReader &in, KeyMaterial &key);

struct KeyLimits {
  // An upper bound on RSA moduli: signing with a huge one would stall the
  // caller for seconds.
  std::size_t max_rsa_bits = 16384;
};

// Proves that the private and public halves belong together by signing with
// the private key and verifying with the public components, so that a key
// which decodes is one the SSH login can use. The RSA CRT coefficient is
// recomputed from the primes on the way.
common::Status check_key_pair(KeyMaterial &key, const KeyLimits &limits);

// Takes the components of a key that OpenSSL decoded (RSA with two primes,
// ECDSA on the three NIST curves, Ed25519); anything else is refused.
common::Result<KeyMaterial> material_from_evp(EVP_PKEY *pkey);

}  // namespace keys
