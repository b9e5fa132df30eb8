#pragma once
// Unicode checks shared by the proxy address rules and the connect path.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace network::text {

// Decodes strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF); nullopt when the bytes are not valid UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view bytes);

inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `in` to `out` with every '%' that two hexadecimal digits follow
// replaced by that byte; everything else stays. `out` may be a secret text.
template <class Out>
void percent_decode(std::string_view in, Out &out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_digit_value(in[i + 1]) >= 0 &&
        hex_digit_value(in[i + 2]) >= 0) {
      const char byte = static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2]));
      out.append(std::string_view(&byte, 1));
      i += 2;
    } else {
      out.append(in.substr(i, 1));
    }
  }
}

// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// True when the bytes are valid UTF-8 and hold no control character, no
// blank and no other white space: the rule for a host name that is put into
// a request line or handed to the resolver.
bool is_clean_host(std::string_view host);

}  // namespace network::text
