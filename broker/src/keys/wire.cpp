#include "keys/wire.h"

#include <sodium.h>

namespace keys {

std::optional<Bytes> WireReader::raw(std::size_t count) {
  if (count > remaining()) return std::nullopt;
  Bytes out = data_.subspan(offset_, count);
  offset_ += count;
  return out;
}

std::optional<std::uint32_t> WireReader::u32() {
  auto b = raw(4);
  if (!b) return std::nullopt;
  return (std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) | (std::uint32_t{(*b)[2]} << 8) |
         std::uint32_t{(*b)[3]};
}

std::optional<Bytes> WireReader::string() {
  auto length = u32();
  if (!length) return std::nullopt;
  return raw(*length);
}

std::optional<Bytes> WireReader::mpint() {
  auto value = string();
  if (!value) return std::nullopt;
  if (!value->empty() && ((*value)[0] & 0x80) != 0) return std::nullopt;
  std::size_t skip = 0;
  while (skip < value->size() && (*value)[skip] == 0) ++skip;
  return value->subspan(skip);
}

void WireWriter::u32(std::uint32_t value) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                             static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  raw(b);
}

void WireWriter::raw(Bytes value) { out_.insert(out_.end(), value.begin(), value.end()); }

void WireWriter::string(Bytes value) {
  u32(static_cast<std::uint32_t>(value.size()));
  raw(value);
}

void WireWriter::mpint(Bytes magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  Bytes digits = magnitude.subspan(skip);
  const bool sign_byte = !digits.empty() && (digits[0] & 0x80) != 0;
  u32(static_cast<std::uint32_t>(digits.size() + (sign_byte ? 1 : 0)));
  if (sign_byte) out_.push_back(0);
  raw(digits);
}

std::optional<common::SecretBuffer> base64_decode(std::string_view text) {
  common::SecretBuffer out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char *end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

common::SecretString base64_encode(Bytes data) {
  const std::size_t size = sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL);
  common::SecretBuffer text(size);
  sodium_bin2base64(reinterpret_cast<char *>(text.data()), size, data.data(), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return common::SecretString(std::string_view(reinterpret_cast<const char *>(text.data()), size - 1));
}

std::optional<std::string_view> pem_body(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const std::size_t start = text.find(begin);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t body = start + begin.size();
  const std::size_t stop = text.find(end, body);
  if (stop == std::string_view::npos) return std::nullopt;
  return text.substr(body, stop - body);
}

std::optional<common::SecretBuffer> hex_decode(std::string_view text) {
  // Empty is refused too: no hexadecimal field of a key file may be empty.
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  common::SecretBuffer out(text.size() / 2);
  std::size_t length = 0;
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr) != 0 ||
      length != out.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace keys
