#pragma once
// The key derivation OpenSSH uses for passphrase-protected private keys:
// PBKDF2-like rounds of SHA-512 feeding a Blowfish-based hash (bcrypt_pbkdf).
// OpenSSL has no such function, so it lives here on our own Blowfish.

#include <array>
#include <cstdint>
#include <span>

namespace keys {

// Blowfish state with the "expensive" key schedule that bcrypt uses.
class Blowfish {
 public:
  // The initial state: the digits of pi.
  Blowfish();
  ~Blowfish();
  Blowfish(const Blowfish &) = delete;
  Blowfish &operator=(const Blowfish &) = delete;

  // The standard key schedule (a fresh state keyed with `key`).
  void set_key(std::span<const std::uint8_t> key);
  // bcrypt's salted key expansion.
  void expand_state(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key);
  void expand0_state(std::span<const std::uint8_t> key);
  void encrypt(std::uint32_t &left, std::uint32_t &right) const;

 private:
  std::uint32_t round(std::uint32_t x) const;
  std::array<std::uint32_t, 18> p_;
  std::array<std::array<std::uint32_t, 256>, 4> s_;
};

// Fills `key` from the passphrase and salt; false for an empty passphrase,
// salt or output, or zero rounds (the same refusals as OpenSSH).
bool bcrypt_pbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                  std::uint32_t rounds, std::span<std::uint8_t> key);

}  // namespace keys
