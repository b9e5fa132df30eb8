/*
 * Parses an address into scheme, credentials, host, port, path, query and fragment, and writes it
 * back as text. http and https follow the URL standard's rules; socks5 gets a plainer treatment in
 * which hosts are neither percent-decoded nor read as IPv4 numbers. The text is cut from the
 * outside in: scheme, authority, then fragment, query and path. When there is an authority, parts
 * are brought into normal form as they are stored, so different spellings of a web host come out
 * alike.
 */
#include "network/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "text.h"

namespace network {
namespace {

constexpr const char *kBadUrl = "代理地址格式无效";

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// socks5 has no default here, so a port written in such a URL is kept even when it is 1080.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return text::hex_digit_value(c) >= 0; }
int hex_value(char c) { return text::hex_digit_value(c); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

// ---- percent-encoding ----------------------------------------------------

bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
// The path set extends the query set, and the user info set extends the path set. '%' is in none
// of them, so an escape already in the input is kept and not encoded twice.
bool in_fragment_set(unsigned char b) { return in_c0_control_set(b) || std::strchr(" \"<>`", b) != nullptr; }
bool in_query_set(unsigned char b) { return in_c0_control_set(b) || std::strchr(" \"#<>", b) != nullptr; }
bool in_web_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
bool in_path_set(unsigned char b) { return in_query_set(b) || std::strchr("?`{}", b) != nullptr; }
bool in_userinfo_set(unsigned char b) { return in_path_set(b) || std::strchr("/:;=@[\\]^|", b) != nullptr; }

// strchr matches the terminating NUL too; every set above includes 0x00
// through the C0 test, so that quirk changes nothing.
template <class Out>
void percent_encode(std::string_view in, bool (*in_set)(unsigned char), Out &out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    if (in_set(b)) {
      const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 15]};
      out.append(std::string_view(escaped, 3));
    } else {
      out.append(std::string_view(&ch, 1));
    }
  }
}

// ---- IPv4 ----------------------------------------------------------------

std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  // The prefix picks the radix: "0x7f" is 127, "010" is 8, and a lone "0" stays decimal. "0x" with
  // no digits after it has the value 0, while "08" fails because 8 is not an octal digit.
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : in) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Anything above 2^32 fails later; keep it from overflowing meanwhile.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Yields at least one part, which lets callers use back() unchecked. A trailing dot gives a last
// empty part, so "a.b." splits into "a", "b" and "".
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = in.find('.', start);
    parts.push_back(in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address. One empty part from a trailing dot is ignored.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills the bytes the others leave over. "127.1"
// gives the numbers 127 and 1, and 127 * 2^24 + 1 is written as 127.0.0.1.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number may use the bytes that remain: it must be below 2^32 when alone, below 2^24
  // after one part and below 256 as the fourth.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6 ----------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Holds the eight 16-bit pieces. piece is the next index to fill, and compress is the index just
  // after the "::", which may occur once.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // Advancing piece counts one zero piece for the "::" itself.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p, ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal; step back and read them again as decimal.
      p -= length;
      // The IPv4 tail takes two pieces, so it can begin at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const unsigned digit = at(p) - '0';
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            // A digit after a leading zero, as in "01", is refused.
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // The pieces after the "::" are moved to the end and zeros take their place. For "1::2" the
    // values sit at 0 and 2 with compress 2 and piece 3, so one swap exchanges 2 with 7 and yields
    // 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8> &address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 with a strict comparison excludes a single zero piece and keeps the earlier of
  // two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) best = j - i, compress = i;
    i = (j == i) ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool skip_zeros = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (skip_zeros && address[i] == 0) continue;
    skip_zeros = false;
    if (compress && *compress == i) {
      // After an earlier piece one colon is already written, so one more completes the "::"; at
      // the start both are needed.
      out += (i == 0) ? "::" : ":";
      skip_zeros = true;
      continue;
    }
    std::string piece;
    for (unsigned v = address[i]; v != 0 || piece.empty(); v >>= 4) piece.insert(piece.begin(), kHex[v & 15]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- hosts -----------------------------------------------------------------

bool is_forbidden_host_byte(unsigned char b) {
  return b == 0 || b == '\t' || b == '\n' || b == '\r' ||
         (b != 0 && std::strchr(" #/:<>?@[\\]^|", b) != nullptr);
}
bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

// Opened once on first use and kept. It is null if ICU cannot open it, and then domain_to_ascii
// refuses the names that need it.
const UIDNA *uts46() {
  // Nontransitional processing with the joiner and bidi checks, and without
  // the STD3 and hyphen rules, as the URL standard's "domain to ASCII" asks.
  static const UIDNA *idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA *made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  return idna;
}

// ASCII names are lowered without ICU unless a label begins with "xn--": such a label holds
// encoded Unicode that has to be checked, so it goes the same way as non-ASCII names.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool plain = true;
  for (char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    for (auto label : split_dots(domain)) {
      if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
          label[3] == '-')
        plain = false;
    }
  }
  if (plain) {
    std::string out(domain);
    for (char &c : out) c = lower(c);
    return out;
  }
  const UIDNA *idna = uts46();
  // The limit keeps the buffer size below within int32_t, which ICU takes: 0x7FFFFFF * 4 + 64 is
  // 536,870,972.
  if (idna == nullptr || domain.size() > 0x7FFFFFF) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                          out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU reports the length it needs, so the second call has room.
    out.assign(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // Length limits and hyphen positions are not checked by browsers.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::optional<std::string> parse_bracketed_ipv6(std::string_view input) {
  if (input.size() < 2 || input.back() != ']') return std::nullopt;
  auto address = parse_ipv6(input.substr(1, input.size() - 2));
  if (!address) return std::nullopt;
  return serialise_ipv6(*address);
}

// Decoding and mapping come before the checks because both can produce bytes that matter: "a%2Fb"
// becomes "a/b" and is refused, and "0x7F.1" becomes 127.0.0.1.
std::optional<std::string> parse_web_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') return parse_bracketed_ipv6(input);
  std::string domain;
  text::percent_decode(input, domain);
  if (!text::decode_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Used for socks5 hosts: letters keep their case and escapes stay undecoded, while non-ASCII bytes
// are encoded, so the two bytes of "é" become "%C3%A9".
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') return parse_bracketed_ipv6(input);
  for (char c : input) {
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string out;
  percent_encode(input, in_c0_control_set, out);
  return out;
}

// ---- path ----------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l(s);
  for (char &c : l) c = lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path state over `in` (which begins with '/' or is empty for web
// URLs), after a host.
std::string parse_path(std::string_view in, bool web) {
  std::vector<std::string> segments;
  // A web URL with empty input goes on instead: parts then holds one empty segment and the result
  // is "/".
  if (in.empty() && !web) return {};
  if (!in.empty()) in.remove_prefix(1);
  const auto parts = [&] {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = in.find_first_of(web ? "/\\" : "/", start);
      out.push_back(
          in.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) return out;
      start = slash + 1;
    }
  }();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (is_double_dot(parts[i])) {
      // "/a/../b" drops "a" and gives "/b". Going above the root is ignored, and a final dot
      // segment leaves an empty one, so "/a/.." ends as "/".
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(parts[i])) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      percent_encode(parts[i], in_path_set, encoded);
      segments.push_back(std::move(encoded));
    }
  }
  std::string out;
  for (const auto &s : segments) out += "/" + s;
  return out;
}

}  // namespace

// The stored parts are joined unchanged, credentials still encoded; the result is a secret string
// because it can hold the password. A password without a user name is written as ":pw@".
common::SecretString ParsedUrl::href() const {
  common::SecretString out;
  out.append(scheme);
  out.append(":");
  if (host) {
    out.append("//");
    if (!username.empty() || !password.empty()) {
      out.append(username.view());
      if (!password.empty()) {
        out.append(":");
        out.append(password.view());
      }
      out.append("@");
    }
    out.append(*host);
    if (port) out.append(":" + std::to_string(*port));
  }
  out.append(path);
  if (query) out.append("?" + *query);
  if (fragment) out.append("#" + *fragment);
  return out;
}

common::Result<ParsedUrl> parse_url(std::string_view input) {
  ParsedUrl url;
  const std::size_t colon = input.find(':');
  if (colon == std::string_view::npos || colon == 0) return common::fail(kBadUrl);
  for (char c : input.substr(0, colon)) url.scheme.push_back(lower(c));
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "socks5") return common::fail(kBadUrl);
  const bool web = is_web_scheme(url.scheme);
  std::string_view rest = input.substr(colon + 1);

  // Web URLs take a run of slashes or backslashes of whatever length, even none, so "http:host"
  // has a host too.
  if (web) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
  } else {
    // No authority: an opaque or hostless path. Proxy addresses never take
    // this form; it is kept only so that such a URL has no host.
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos)
      url.fragment = std::string(rest.substr(hash + 1)), rest = rest.substr(0, hash);
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos)
      url.query = std::string(rest.substr(question + 1)), rest = rest.substr(0, question);
    url.path = std::string(rest);
    return url;
  }

  const std::size_t end = rest.find_first_of(web ? "/?#\\" : "/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  // The last '@' ends the user info: in "a@b@h" the host is h and the user name "a%40b".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return common::fail(kBadUrl);
    // Every '@' but the last belongs to the credentials as "%40".
    const std::size_t sep = userinfo.find(':');
    // The first colon separates the password; later ones are encoded, so "u:a:b" has the password
    // "a%3Ab".
    percent_encode(userinfo.substr(0, sep), in_userinfo_set, url.username);
    if (sep != std::string_view::npos)
      percent_encode(userinfo.substr(sep + 1), in_userinfo_set, url.password);
  }

  // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" the host ends at index 5.
  bool in_brackets = false;
  std::size_t host_end = authority.size();
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_end = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, host_end);
  // A web URL needs a host; socks5 may have an empty one as long as no port follows.
  if (host_text.empty() && (web || host_end != authority.size())) return common::fail(kBadUrl);
  auto host = web ? parse_web_host(host_text) : parse_opaque_host(host_text);
  if (!host) return common::fail(kBadUrl);
  url.host = std::move(*host);

  if (host_end != authority.size()) {
    const std::string_view digits = authority.substr(host_end + 1);
    std::uint32_t port = 0;
    for (char c : digits) {
      if (!is_ascii_digit(c)) return common::fail(kBadUrl);
      port = port * 10 + (c - '0');
      // Checked after each digit, so port stays at or below 655,359 and cannot overflow however
      // many digits follow.
      if (port > 65535) return common::fail(kBadUrl);
    }
    // "h:" is accepted as having no port, and the scheme's default is dropped. For socks5 the
    // absent default differs from every number, so the port is stored.
    if (!digits.empty() && default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }

  // The fragment is cut off first because it may contain '?': "/p#a?b" has no query.
  const std::size_t hash = after.find('#');
  if (hash != std::string_view::npos) {
    url.fragment.emplace();
    percent_encode(after.substr(hash + 1), in_fragment_set, *url.fragment);
    after = after.substr(0, hash);
  }
  const std::size_t question = after.find('?');
  if (question != std::string_view::npos) {
    // Set even for a bare "?", so an empty query stays distinct from none.
    url.query.emplace();
    percent_encode(after.substr(question + 1), web ? in_web_query_set : in_query_set, *url.query);
    after = after.substr(0, question);
  }
  url.path = parse_path(after, web);
  return url;
}

}  // namespace network
