#include "keys/bcrypt_pbkdf.h"

#include <openssl/sha.h>

#include <algorithm>

#include "common/secret.h"
#include "keys/blowfish_pi.h"

namespace keys {
namespace {

// Reads the next big-endian word from `data`, wrapping around its end.
std::uint32_t stream_word(std::span<const std::uint8_t> data, std::size_t &pos) {
  std::uint32_t word = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= data.size()) pos = 0;
    word = (word << 8) | data[pos++];
  }
  return word;
}

constexpr std::size_t kHashSize = 32;
constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";

// One bcrypt hash of the SHA-512 digests of passphrase and salt.
void bcrypt_hash(const std::uint8_t (&sha2pass)[SHA512_DIGEST_LENGTH],
                 const std::uint8_t (&sha2salt)[SHA512_DIGEST_LENGTH], std::uint8_t (&out)[kHashSize]) {
  Blowfish state;
  state.expand_state(sha2salt, sha2pass);
  for (int i = 0; i < 64; ++i) {
    state.expand0_state(sha2salt);
    state.expand0_state(sha2pass);
  }
  std::uint32_t cdata[kHashSize / 4];
  std::size_t pos = 0;
  const std::span<const std::uint8_t> magic(reinterpret_cast<const std::uint8_t *>(kMagic), kHashSize);
  for (auto &word : cdata) word = stream_word(magic, pos);
  for (int i = 0; i < 64; ++i) {
    for (std::size_t j = 0; j < kHashSize / 4; j += 2) state.encrypt(cdata[j], cdata[j + 1]);
  }
  // The output words are stored little-endian, unlike everything else here.
  for (std::size_t i = 0; i < kHashSize / 4; ++i) {
    out[4 * i + 3] = static_cast<std::uint8_t>(cdata[i] >> 24);
    out[4 * i + 2] = static_cast<std::uint8_t>(cdata[i] >> 16);
    out[4 * i + 1] = static_cast<std::uint8_t>(cdata[i] >> 8);
    out[4 * i + 0] = static_cast<std::uint8_t>(cdata[i]);
  }
  common::wipe_memory(cdata, sizeof cdata);
}

}  // namespace

Blowfish::Blowfish() {
  std::copy(std::begin(blowfish_pi::kP), std::end(blowfish_pi::kP), p_.begin());
  for (std::size_t i = 0; i < 4; ++i) {
    std::copy(std::begin(blowfish_pi::kS[i]), std::end(blowfish_pi::kS[i]), s_[i].begin());
  }
}

Blowfish::~Blowfish() {
  common::wipe_memory(p_.data(), sizeof p_);
  common::wipe_memory(s_.data(), sizeof s_);
}

std::uint32_t Blowfish::round(std::uint32_t x) const {
  return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xff]) ^ s_[2][(x >> 8) & 0xff]) + s_[3][x & 0xff];
}

void Blowfish::encrypt(std::uint32_t &left, std::uint32_t &right) const {
  std::uint32_t l = left ^ p_[0];
  std::uint32_t r = right;
  for (std::size_t i = 1; i <= 16; i += 2) {
    r ^= round(l) ^ p_[i];
    l ^= round(r) ^ p_[i + 1];
  }
  left = r ^ p_[17];
  right = l;
}

void Blowfish::expand_state(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
  std::size_t pos = 0;
  if (!key.empty()) {
    for (auto &word : p_) word ^= stream_word(key, pos);
  }
  pos = 0;
  std::uint32_t left = 0, right = 0;
  auto next = [&](std::uint32_t &a, std::uint32_t &b) {
    if (!data.empty()) {
      left ^= stream_word(data, pos);
      right ^= stream_word(data, pos);
    }
    encrypt(left, right);
    a = left;
    b = right;
  };
  for (std::size_t i = 0; i < p_.size(); i += 2) next(p_[i], p_[i + 1]);
  for (auto &box : s_) {
    for (std::size_t k = 0; k < box.size(); k += 2) next(box[k], box[k + 1]);
  }
}

void Blowfish::expand0_state(std::span<const std::uint8_t> key) { expand_state({}, key); }

void Blowfish::set_key(std::span<const std::uint8_t> key) {
  Blowfish fresh;
  p_ = fresh.p_;
  s_ = fresh.s_;
  expand0_state(key);
}

bool bcrypt_pbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                  std::uint32_t rounds, std::span<std::uint8_t> key) {
  if (passphrase.empty() || salt.empty() || key.empty() || rounds == 0 ||
      key.size() > kHashSize * kHashSize) {
    return false;
  }
  const std::size_t stride = (key.size() + kHashSize - 1) / kHashSize;
  const std::size_t amount = (key.size() + stride - 1) / stride;

  std::uint8_t sha2pass[SHA512_DIGEST_LENGTH];
  std::uint8_t sha2salt[SHA512_DIGEST_LENGTH];
  std::uint8_t tmp[kHashSize];
  std::uint8_t out[kHashSize];
  SHA512(passphrase.data(), passphrase.size(), sha2pass);

  common::SecretBuffer countsalt(salt.begin(), salt.end());
  countsalt.resize(salt.size() + 4);
  std::size_t remaining = key.size();
  for (std::uint32_t count = 1; remaining > 0; ++count) {
    countsalt[salt.size() + 0] = static_cast<std::uint8_t>(count >> 24);
    countsalt[salt.size() + 1] = static_cast<std::uint8_t>(count >> 16);
    countsalt[salt.size() + 2] = static_cast<std::uint8_t>(count >> 8);
    countsalt[salt.size() + 3] = static_cast<std::uint8_t>(count);
    SHA512(countsalt.data(), countsalt.size(), sha2salt);
    bcrypt_hash(sha2pass, sha2salt, tmp);
    std::copy(std::begin(tmp), std::end(tmp), std::begin(out));
    for (std::uint32_t i = 1; i < rounds; ++i) {
      SHA512(tmp, sizeof tmp, sha2salt);
      bcrypt_hash(sha2pass, sha2salt, tmp);
      for (std::size_t j = 0; j < kHashSize; ++j) out[j] ^= tmp[j];
    }
    // The output bytes are spread across the key so that every block of it
    // depends on every round.
    const std::size_t take = std::min(amount, remaining);
    std::size_t i = 0;
    for (; i < take; ++i) {
      const std::size_t dest = i * stride + (count - 1);
      if (dest >= key.size()) break;
      key[dest] = out[i];
    }
    remaining -= i;
  }
  common::wipe_memory(sha2pass, sizeof sha2pass);
  common::wipe_memory(sha2salt, sizeof sha2salt);
  common::wipe_memory(tmp, sizeof tmp);
  common::wipe_memory(out, sizeof out);
  return true;
}

}  // namespace keys
