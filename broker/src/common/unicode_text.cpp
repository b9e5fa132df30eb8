/*
 * Decodes, checks and converts text between UTF-8, UTF-16 and code points. Two single-step
 * decoders each read one code point at an index and move it on; the whole-string functions loop
 * over them until the input ends. Malformed UTF-8 makes a whole-string call fail without partial
 * output, while a lone UTF-16 surrogate can be replaced if the caller asks.
 */
#include "common/unicode_text.h"

namespace common::text {

// Needs i < bytes.size(). On success i moves past the whole sequence; on failure it stays where it
// was, so a loop that carried on after nullopt would never advance.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t &i) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // `min` is the smallest value that needs this length, which rejects overlong forms: C0 80
  // decodes to 0, below 0x80.
  std::size_t extra;
  char32_t c, min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // i + extra is the index of the last continuation byte, so a sequence cut off by the end fails
  // before it is read.
  if (i + extra >= bytes.size()) return std::nullopt;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += extra + 1;
  return c;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80)
      ++i;
    else if (!next_code_point(bytes, i))
      return false;
  }
  return true;
}

std::optional<std::vector<char32_t>> decode_utf8(std::string_view bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = next_code_point(bytes, i);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// An empty host passes; malformed UTF-8 does not.
bool is_clean_host(std::string_view host) {
  auto chars = decode_utf8(host);
  if (!chars) return false;
  for (char32_t c : *chars) {
    if (c == U' ' || is_control(c) || is_white_space(c)) return false;
  }
  return true;
}

// Returns the bytes used, with no NUL added: U+20AC gives E2 82 AC and 3. The caller keeps c
// within 0x10FFFF and outside the surrogates, as neither is checked here.
std::size_t encode_utf8(char32_t c, char (&out)[4]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append_utf8(std::string &out, char32_t c) {
  char bytes[4];
  out.append(bytes, encode_utf8(c, bytes));
}

// Unlike the UTF-8 decoder, this moves i past a lone surrogate before returning nullopt, which
// lets utf16_to_utf8 put U+FFFD in its place and go on.
std::optional<char32_t> next_utf16_code_point(std::u16string_view units, std::size_t &i) {
  char32_t c = units[i++];
  if (c >= 0xD800 && c <= 0xDBFF && i < units.size() && units[i] >= 0xDC00 && units[i] <= 0xDFFF)
    return 0x10000 + ((c - 0xD800) << 10) + (units[i++] - 0xDC00);
  if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
  return c;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view units, bool replace) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size();) {
    auto c = next_utf16_code_point(units, i);
    if (!c && !replace) return std::nullopt;
    append_utf8(out, c.value_or(0xFFFD));
  }
  return out;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = next_code_point(bytes, i);
    if (!c) return std::nullopt;
    if (*c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: its top bits 0x3D give D83D, its low ten bits 0x200 give
      // DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((*c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((*c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(*c));
    }
  }
  return out;
}

}  // namespace common::text
