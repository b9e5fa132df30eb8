/*
 * Converts between UUID texts and their 16 bytes and makes random UUIDs. Parsing picks the form by
 * the text's length, strips the braces or the prefix, and leaves the digits to one shared loop.
 * Writing gives the lower-case hyphenated form, so parsing a text and writing it again normalises
 * it.
 */
#include "common/uuid.h"

#include <sodium.h>

#include <cstdlib>

namespace common {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 digits from `text`, expecting hyphens exactly at the positions of
// the hyphenated form when `hyphenated` is set.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  // Indexes into the text, hyphens included: 8 digits put the first at 8, and four more digits
  // each time give 13, 18 and 23.
  static constexpr std::size_t kHyphens[] = {8, 13, 18, 23};
  if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  Uuid uuid;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_here = false;
    if (hyphenated)
      for (std::size_t h : kHyphens) hyphen_here = hyphen_here || h == i;
    if (hyphen_here) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // An even digit fills the high half of its byte and the next is or-ed into the low half: "a7"
    // gives 0xa0, then 0xa7. This relies on the bytes starting at zero.
    uuid.bytes[digit / 2] = static_cast<std::uint8_t>(uuid.bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return uuid;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_digits(text.substr(1, 36), true);
  if (text.size() == kUrn.size() + 36 && text.substr(0, kUrn.size()) == kUrn)
    return parse_digits(text.substr(kUrn.size()), true);
  return std::nullopt;
}

Uuid Uuid::random_v4() {
  Uuid uuid;
  if (sodium_init() < 0) std::abort();  // no usable random source: nothing is safe to issue
  randombytes_buf(uuid.bytes.data(), uuid.bytes.size());
  // The version goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0x9c becomes 0x4c, and 0xff becomes 0xbf. The other 122 bits stay random.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
  return uuid;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace common
