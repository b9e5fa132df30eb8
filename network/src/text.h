#pragma once
// Unicode checks shared by the proxy address rules and the connect path;
// the same rules serve the credential store, hence they live in common.

#include <cstddef>
#include <string_view>

#include "common/unicode_text.h"

namespace network::text {

using common::text::decode_utf8;
using common::text::is_clean_host;
using common::text::is_control;
using common::text::is_white_space;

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

}  // namespace network::text
