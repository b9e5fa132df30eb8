#pragma once
// The SSH binary encoding (RFC 4251 section 5) that OpenSSH and PuTTY key
// files are built from, and the Base64 armour around them. Every read is
// bounded by the input; nothing here allocates more than the input holds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/byte_view.h"
#include "common/secret.h"

namespace keys {

using Bytes = std::span<const std::uint8_t>;

using common::as_bytes;
using common::as_text;

class WireReader {
 public:
  explicit WireReader(Bytes data) : data_(data) {}

  std::optional<std::uint32_t> u32();
  // A length-prefixed string; the view points into the input.
  std::optional<Bytes> string();
  // A non-negative mpint with its leading zero bytes removed; negative
  // numbers are refused, since no key component is negative.
  std::optional<Bytes> mpint();
  std::optional<Bytes> raw(std::size_t count);

  std::size_t remaining() const { return data_.size() - offset_; }
  Bytes rest() const { return data_.subspan(offset_); }

 private:
  Bytes data_;
  std::size_t offset_ = 0;
};

// Appends SSH encodings to a wiping buffer, so private sections never sit in
// ordinary memory.
class WireWriter {
 public:
  void u32(std::uint32_t value);
  void string(Bytes value);
  void string(std::string_view value) { string(as_bytes(value)); }
  // Big-endian unsigned magnitude written as an mpint (sign byte added where
  // the top bit is set, leading zeros dropped).
  void mpint(Bytes magnitude);
  void raw(Bytes value);

  common::SecretBuffer &buffer() { return out_; }
  Bytes bytes() const { return {out_.data(), out_.size()}; }

 private:
  common::SecretBuffer out_;
};

// Standard Base64 with line breaks and blanks ignored; empty on bad input.
std::optional<common::SecretBuffer> base64_decode(std::string_view text);
// Standard Base64 without line breaks.
common::SecretString base64_encode(Bytes data);

// The body between "-----BEGIN <label>-----" and "-----END <label>-----", or
// nothing when the armour is missing or not closed.
std::optional<std::string_view> pem_body(std::string_view text, std::string_view label);

// Lower or upper case hexadecimal digits to bytes; nothing for bad or empty
// input.
std::optional<common::SecretBuffer> hex_decode(std::string_view text);

}  // namespace keys
