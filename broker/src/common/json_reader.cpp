#include "common/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/secret.h"
#include "common/unicode_text.h"

namespace common::json {

Reader::Reader(std::string_view text, Limits limits)
    : begin_(reinterpret_cast<const unsigned char *>(text.data())),
      p_(begin_),
      end_(begin_ + text.size()),
      max_depth_(std::min(limits.max_depth, kMaxSupportedDepth)),
      values_left_(limits.bytes_per_value == 0 ? SIZE_MAX
                                               : kValueAllowance + text.size() / limits.bytes_per_value) {}

bool Reader::fail(const char *text) {
  error_ = std::string(text) + " at byte " + std::to_string(offset());
  return false;
}

bool Reader::start() {
  if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) {
    error_ = "JSON text starts with a byte-order mark";
    return false;
  }
  // The pass counts at most one value per byte and one for the root, so a
  // text short enough for that to fit (every sealed record) cannot fail it.
  const bool may_exceed = static_cast<std::size_t>(end_ - p_) >= values_left_;
  if (may_exceed && !values_within_budget()) {
    error_ = "more JSON values than the text's length allows";
    return false;
  }
  return true;
}

bool Reader::finish() {
  skip_whitespace();
  if (p_ == end_) return true;
  error_ = "text after the JSON value at byte " + std::to_string(offset());
  return false;
}

// A first pass that builds nothing, so that a text with too many values
// costs no tree at all: the root, one value after each comma and the first
// of each array or object that is not empty. That is exact for a
// well-formed text; in a malformed one the parse fails before it could
// build more values than counted here (and the parse keeps its own count).
bool Reader::values_within_budget() const {
  std::size_t values = 1;
  for (const unsigned char *p = p_; p != end_; ++p) {
    if (*p == '"') {
      p = closing_quote(p);
      if (p == end_) return true;  // unterminated: the parse refuses it
    } else if (*p == ',') {
      ++values;
    } else if (*p == '[' || *p == '{') {
      const unsigned char *next = p + 1;
      while (next != end_ && (*next == ' ' || *next == '\t' || *next == '\n' || *next == '\r')) ++next;
      if (next != end_ && *next != ']' && *next != '}') ++values;
    }
    if (values > values_left_) return false;
  }
  return true;
}

// The quotation mark that closes the string opened at `open`, or end_: the
// next one after an even run of backslashes.
const unsigned char *Reader::closing_quote(const unsigned char *open) const {
  const unsigned char *q = open + 1;
  for (;;) {
    q = static_cast<const unsigned char *>(std::memchr(q, '"', static_cast<std::size_t>(end_ - q)));
    if (q == nullptr) return end_;
    const unsigned char *run = q;
    while (run - 1 > open && run[-1] == '\\') --run;
    if ((q - run) % 2 == 0) return q;
    ++q;
  }
}

bool Reader::begin_value(Token &token) {
  skip_whitespace();
  if (p_ == end_) return fail("unexpected end of JSON text");
  if (values_left_ == 0) return fail("more JSON values than the text's length allows");
  --values_left_;
  switch (*p_) {
    case '{':
      token = Token::Object;
      return true;
    case '[':
      token = Token::Array;
      return true;
    case '"':
      token = Token::String;
      return true;
    case 't':
      token = Token::True;
      return true;
    case 'f':
      token = Token::False;
      return true;
    case 'n':
      token = Token::Null;
      return true;
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
        token = Token::Number;
        return true;
      }
      return fail("unexpected character");
  }
}

bool Reader::read_literal(Token token) {
  const std::string_view word = token == Token::True ? "true" : token == Token::False ? "false" : "null";
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
    return fail("invalid literal");
  p_ += word.size();
  return true;
}

bool Reader::enter_object(std::size_t depth, bool &empty) {
  if (depth >= max_depth_) return fail("JSON nested too deeply");
  ++p_;
  skip_whitespace();
  empty = p_ != end_ && *p_ == '}';
  if (empty) ++p_;
  return true;
}

bool Reader::member_key(std::string &key) {
  skip_whitespace();
  if (p_ == end_ || *p_ != '"') return fail("expected an object key");
  if (!read_string(key)) return false;
  skip_whitespace();
  if (p_ == end_ || *p_ != ':') return fail("expected ':'");
  ++p_;
  skip_whitespace();
  return true;
}

bool Reader::object_next(bool &more) {
  skip_whitespace();
  if (p_ == end_) return fail("unterminated object");
  if (*p_ != '}' && *p_ != ',') return fail("expected ',' or '}'");
  more = *p_ == ',';
  ++p_;
  return true;
}

bool Reader::enter_array(std::size_t depth, bool &empty) {
  if (depth >= max_depth_) return fail("JSON nested too deeply");
  ++p_;
  skip_whitespace();
  empty = p_ != end_ && *p_ == ']';
  if (empty) ++p_;
  return true;
}

bool Reader::array_next(bool &more) {
  skip_whitespace();
  if (p_ == end_) return fail("unterminated array");
  if (*p_ != ']' && *p_ != ',') return fail("expected ',' or ']'");
  more = *p_ == ',';
  ++p_;
  return true;
}

bool Reader::skip_value(std::size_t depth) {
  Token token;
  return begin_value(token) && skip(token, depth);
}

bool Reader::skip(Token token, std::size_t depth) {
  bool more = false;
  switch (token) {
    case Token::Object: {
      bool empty = false;
      if (!enter_object(depth, empty)) return false;
      if (empty) return true;
      std::string key;
      do {
        if (!member_key(key)) return false;
        key.clear();
        if (!skip_value(depth + 1) || !object_next(more)) return false;
      } while (more);
      return true;
    }
    case Token::Array: {
      bool empty = false;
      if (!enter_array(depth, empty)) return false;
      if (empty) return true;
      do {
        if (!skip_value(depth + 1) || !array_next(more)) return false;
      } while (more);
      return true;
    }
    case Token::String:
      return skip_string();
    case Token::Number: {
      Number ignored;
      return read_number(ignored);
    }
    default:
      return read_literal(token);
  }
}

bool Reader::skip_string() {
  std::string text;
  const bool read = read_string(text);
  wipe_memory(text.data(), text.capacity());
  return read;
}

static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The value of the number token from `start` to p_. A number too large
// for a double is refused, one too small becomes zero.
bool Reader::to_double(const unsigned char *start, double &out) {
  auto first = reinterpret_cast<const char *>(start);
  auto last = reinterpret_cast<const char *>(p_);
  auto [end, ec] = std::from_chars(first, last, out);
  if (ec != std::errc::result_out_of_range) return true;
  if (decimal_exponent(start) > 0) return fail("number out of range");
  out = 0;
  return true;
}

// Roughly where the first significant digit of a token stands relative to
// the decimal point (positive: that many digits before it); enough to tell
// an overflow from an underflow.
long long Reader::decimal_exponent(const unsigned char *p) const {
  if (*p == '-') ++p;
  long long position = 0;
  bool significant = false;
  for (; p != p_ && digit(*p); ++p) {
    significant = significant || *p != '0';
    if (significant) ++position;
  }
  if (p != p_ && *p == '.') {
    for (++p; p != p_ && digit(*p); ++p) {
      if (significant) break;
      if (*p != '0')
        significant = true;
      else
        --position;
    }
    while (p != p_ && digit(*p)) ++p;
  }
  long long exponent = 0;
  if (p != p_ && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative_exponent = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p != p_; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1LL << 40);
    if (negative_exponent) exponent = -exponent;
  }
  return position + exponent;
}

bool Reader::read_number(Number &out) {
  const unsigned char *start = p_;
  bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_ || !digit(*p_)) return fail("invalid number");
  const unsigned char *digits = p_;
  if (*p_ == '0')
    ++p_;
  else
    while (p_ != end_ && digit(*p_)) ++p_;
  const unsigned char *digits_end = p_;
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !digit(*p_)) return fail("invalid number");
    while (p_ != end_ && digit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !digit(*p_)) return fail("invalid number");
    while (p_ != end_ && digit(*p_)) ++p_;
    is_float = true;
  }
  out = Number{};
  if (is_float) {
    out.kind = Kind::Float;
    return to_double(start, out.floating);
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (const unsigned char *d = digits; d != digits_end; ++d) {
    unsigned digit_value = *d - '0';
    if (magnitude > (UINT64_MAX - digit_value) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + digit_value;
  }
  double ignored = 0;
  if (overflow && !to_double(start, ignored)) return false;
  if (overflow) {
    out.kind = Kind::BigInteger;
  } else if (!negative) {
    out.kind = Kind::Unsigned;
    out.unsigned_integer = magnitude;
  } else if (magnitude <= std::uint64_t{1} << 63) {
    out.kind = Kind::Negative;
    out.negative_integer = static_cast<std::int64_t>(0 - magnitude);
  } else {
    out.kind = Kind::BigInteger;
  }
  return true;
}

static int hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four digits of a \u escape (p_ on the 'u').
bool Reader::read_hex4(unsigned &value) {
  if (end_ - p_ < 5) return fail("short \\u escape");
  value = 0;
  for (int i = 1; i <= 4; ++i) {
    int h = hex(p_[i]);
    if (h < 0) return fail("invalid \\u escape");
    value = value * 16 + static_cast<unsigned>(h);
  }
  p_ += 5;
  return true;
}

// p_ on the backslash.
bool Reader::read_escape(std::string &out) {
  if (end_ - p_ < 2) return fail("unterminated escape");
  ++p_;
  char simple = 0;
  switch (*p_) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return fail("invalid escape");
  }
  if (simple) {
    out.push_back(simple);
    ++p_;
    return true;
  }
  unsigned cp = 0;
  if (!read_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    unsigned low = 0;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("high surrogate without its pair");
    ++p_;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("high surrogate without its pair");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  common::text::append_utf8(out, cp);
  return true;
}

// The length of the well-formed UTF-8 sequence at p_ (a lead byte >= 0x80), or 0.
std::size_t Reader::utf8_length() const {
  auto available = static_cast<std::size_t>(end_ - p_);
  unsigned char c = p_[0];
  std::size_t n;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < n || p_[1] < low || p_[1] > high) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (p_[i] < 0x80 || p_[i] > 0xBF) return 0;
  return n;
}

// p_ on the opening quotation mark.
bool Reader::read_string(std::string &out) {
  ++p_;
  // Decoding never lengthens a string, so room for its written length
  // means no reallocation, which would leave an unwiped partial copy of
  // a secret behind.
  out.reserve(static_cast<std::size_t>(closing_quote(p_ - 1) - p_));
  for (;;) {
    const unsigned char *run = p_;
    while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
    out.append(reinterpret_cast<const char *>(run), static_cast<std::size_t>(p_ - run));
    if (p_ == end_) return fail("unterminated string");
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    if (*p_ == '\\') {
      if (!read_escape(out)) return false;
      continue;
    }
    if (*p_ < 0x20) return fail("control character in string");
    std::size_t n = utf8_length();
    if (n == 0) return fail("invalid UTF-8");
    out.append(reinterpret_cast<const char *>(p_), n);
    p_ += n;
  }
}

}  // namespace common::json
