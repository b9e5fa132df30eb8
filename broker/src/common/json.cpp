#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/unicode_text.h"

namespace common::json {

struct Value::Containers {
  std::vector<Value> items;
  std::vector<Member> members;
};

Value::Value(const Value &other)
    : kind_(other.kind_),
      scalar_(other.scalar_),
      string_(other.string_),
      containers_(other.containers_ ? std::make_unique<Containers>(*other.containers_) : nullptr) {}
Value::Value() = default;
Value::Value(Value &&) noexcept = default;
Value &Value::operator=(const Value &other) {
  if (this != &other) *this = Value(other);
  return *this;
}
Value &Value::operator=(Value &&) noexcept = default;

const std::vector<Value> &Value::items() const {
  static const std::vector<Value> none;
  return containers_ ? containers_->items : none;
}
const std::vector<Member> &Value::members() const {
  static const std::vector<Member> none;
  return containers_ ? containers_->members : none;
}

Value::~Value() {
  // Only a string's storage ever held text; the other kinds skip the call,
  // which a large array of numbers would otherwise pay per element.
  if (kind_ == Kind::String || !string_.empty()) wipe_memory(string_.data(), string_.capacity());
}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.scalar_.boolean = b;
  return v;
}
Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Unsigned;
  v.scalar_.unsigned_integer = u;
  return v;
}
Value Value::negative_integer(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Negative;
  v.scalar_.negative_integer = i;
  return v;
}
Value Value::big_integer() {
  Value v;
  v.kind_ = Kind::BigInteger;
  return v;
}
Value Value::floating(double d) {
  Value v;
  v.kind_ = Kind::Float;
  v.scalar_.floating = d;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.string_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  if (!items.empty()) {
    v.containers_ = std::make_unique<Containers>();
    v.containers_->items = std::move(items);
  }
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  if (!members.empty()) {
    v.containers_ = std::make_unique<Containers>();
    v.containers_->members = std::move(members);
  }
  return v;
}

namespace {

// A strict recursive-descent reader. Strings are decoded straight into the
// Value that keeps them (whose storage is wiped on release), so no working
// copy of a message text outlives the parse. Recursion is bounded by the
// depth limit, the tree's size by the value budget.
class Parser {
 public:
  Parser(std::string_view text, Limits limits)
      : p_(reinterpret_cast<const unsigned char *>(text.data())),
        end_(p_ + text.size()),
        max_depth_(std::min(limits.max_depth, kMaxSupportedDepth)),
        values_left_(limits.bytes_per_value == 0 ? SIZE_MAX
                                                 : kValueAllowance + text.size() / limits.bytes_per_value) {}

  Result<Value> run() {
    if (!values_within_budget()) return common::fail("more JSON values than the text's length allows");
    Value root;
    skip_whitespace();
    if (!parse_value(root, 0)) return common::fail(error_ + " at byte " + std::to_string(offset()));
    skip_whitespace();
    if (p_ != end_) return common::fail("text after the JSON value at byte " + std::to_string(offset()));
    return root;
  }

 private:
  // A first pass that builds nothing, so that a text with too many values
  // costs no tree at all: the root, one value after each comma and the first
  // of each array or object that is not empty. That is exact for a
  // well-formed text; in a malformed one the parse fails before it could
  // build more values than counted here (and the parse keeps its own count).
  bool values_within_budget() const {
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
  const unsigned char *closing_quote(const unsigned char *open) const {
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

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  bool error(const char *text) {
    error_ = text;
    return false;
  }

  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool parse_value(Value &out, std::size_t depth) {
    if (p_ == end_) return error("unexpected end of JSON text");
    if (values_left_ == 0) return error("more JSON values than the text's length allows");
    --values_left_;
    switch (*p_) {
      case '{':
        return parse_object(out, depth);
      case '[':
        return parse_array(out, depth);
      case '"': {
        std::string text;
        if (!parse_string(text)) return false;
        out = Value::string(std::move(text));
        return true;
      }
      case 't':
        return literal("true", Value::boolean(true), out);
      case 'f':
        return literal("false", Value::boolean(false), out);
      case 'n':
        return literal("null", Value::null(), out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        return error("unexpected character");
    }
  }

  bool literal(std::string_view word, Value value, Value &out) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return error("invalid literal");
    p_ += word.size();
    out = std::move(value);
    return true;
  }

  bool parse_object(Value &out, std::size_t depth) {
    if (depth >= max_depth_) return error("JSON nested too deeply");
    ++p_;
    std::vector<Member> members;
    skip_whitespace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = Value::object(std::move(members));
      return true;
    }
    for (;;) {
      skip_whitespace();
      if (p_ == end_ || *p_ != '"') return error("expected an object key");
      std::string key;
      if (!parse_string(key)) return false;
      skip_whitespace();
      if (p_ == end_ || *p_ != ':') return error("expected ':'");
      ++p_;
      skip_whitespace();
      members.emplace_back(std::move(key), Value());
      if (!parse_value(members.back().second, depth + 1)) return false;
      skip_whitespace();
      if (p_ == end_) return error("unterminated object");
      if (*p_ == '}') break;
      if (*p_ != ',') return error("expected ',' or '}'");
      ++p_;
    }
    ++p_;
    out = Value::object(std::move(members));
    return true;
  }

  bool parse_array(Value &out, std::size_t depth) {
    if (depth >= max_depth_) return error("JSON nested too deeply");
    ++p_;
    std::vector<Value> items;
    skip_whitespace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = Value::array(std::move(items));
      return true;
    }
    for (;;) {
      skip_whitespace();
      items.emplace_back();
      if (!parse_value(items.back(), depth + 1)) return false;
      skip_whitespace();
      if (p_ == end_) return error("unterminated array");
      if (*p_ == ']') break;
      if (*p_ != ',') return error("expected ',' or ']'");
      ++p_;
    }
    ++p_;
    out = Value::array(std::move(items));
    return true;
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // The value of the number token from `start` to p_. A number too large
  // for a double is refused, one too small becomes zero.
  bool to_double(const unsigned char *start, double &out) {
    auto first = reinterpret_cast<const char *>(start);
    auto last = reinterpret_cast<const char *>(p_);
    auto [end, ec] = std::from_chars(first, last, out);
    if (ec != std::errc::result_out_of_range) return true;
    if (decimal_exponent(start) > 0) return error("number out of range");
    out = 0;
    return true;
  }

  // Roughly where the first significant digit of a token stands relative to
  // the decimal point (positive: that many digits before it); enough to tell
  // an overflow from an underflow.
  long long decimal_exponent(const unsigned char *p) const {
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

  bool parse_number(Value &out) {
    const unsigned char *start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return error("invalid number");
    const unsigned char *digits = p_;
    if (*p_ == '0')
      ++p_;
    else
      while (p_ != end_ && digit(*p_)) ++p_;
    const unsigned char *digits_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return error("invalid number");
      while (p_ != end_ && digit(*p_)) ++p_;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return error("invalid number");
      while (p_ != end_ && digit(*p_)) ++p_;
      is_float = true;
    }
    if (is_float) {
      double d = 0;
      if (!to_double(start, d)) return false;
      out = Value::floating(d);
      return true;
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
    if (overflow)
      out = Value::big_integer();
    else if (!negative)
      out = Value::unsigned_integer(magnitude);
    else if (magnitude <= std::uint64_t{1} << 63)
      out = Value::negative_integer(static_cast<std::int64_t>(0 - magnitude));
    else
      out = Value::big_integer();
    return true;
  }

  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four digits of a \u escape (p_ on the 'u').
  bool read_hex4(unsigned &value) {
    if (end_ - p_ < 5) return error("short \\u escape");
    value = 0;
    for (int i = 1; i <= 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return error("invalid \\u escape");
      value = value * 16 + static_cast<unsigned>(h);
    }
    p_ += 5;
    return true;
  }

  // p_ on the backslash.
  bool parse_escape(std::string &out) {
    if (end_ - p_ < 2) return error("unterminated escape");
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
        return error("invalid escape");
    }
    if (simple) {
      out.push_back(simple);
      ++p_;
      return true;
    }
    unsigned cp = 0;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone low surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return error("high surrogate without its pair");
      ++p_;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return error("high surrogate without its pair");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    common::text::append_utf8(out, cp);
    return true;
  }

  // The length of the well-formed UTF-8 sequence at p_ (a lead byte >= 0x80), or 0.
  std::size_t utf8_length() const {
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
  bool parse_string(std::string &out) {
    ++p_;
    // Decoding never lengthens a string, so room for its written length
    // means no reallocation, which would leave an unwiped partial copy of
    // a secret behind.
    out.reserve(static_cast<std::size_t>(closing_quote(p_ - 1) - p_));
    for (;;) {
      const unsigned char *run = p_;
      while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      out.append(reinterpret_cast<const char *>(run), static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return error("unterminated string");
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ == '\\') {
        if (!parse_escape(out)) return false;
        continue;
      }
      if (*p_ < 0x20) return error("control character in string");
      std::size_t n = utf8_length();
      if (n == 0) return error("invalid UTF-8");
      out.append(reinterpret_cast<const char *>(p_), n);
      p_ += n;
    }
  }

  const unsigned char *p_;
  const unsigned char *end_;
  const unsigned char *begin_ = p_;
  std::size_t max_depth_;
  std::size_t values_left_;
  std::string error_;
};

}  // namespace

Result<Value> parse(std::string_view text, Limits limits) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return common::fail("JSON text starts with a byte-order mark");
  return Parser(text, limits).run();
}

void append_string(SecretBuffer &out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  auto flush = [&](std::size_t end) {
    out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(run),
               text.begin() + static_cast<std::ptrdiff_t>(end));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    flush(i);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\r':
        out.push_back('r');
        break;
      default:
        for (char e : {'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]})
          out.push_back(static_cast<std::uint8_t>(e));
    }
  }
  flush(text.size());
  out.push_back('"');
}

void Writer::raw(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!open_.empty()) {
    if (open_.back()) out_.push_back(',');
    open_.back() = true;
  }
}

Writer &Writer::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back(false);
  return *this;
}
Writer &Writer::end_object() {
  open_.pop_back();
  out_.push_back('}');
  return *this;
}
Writer &Writer::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(false);
  return *this;
}
Writer &Writer::end_array() {
  open_.pop_back();
  out_.push_back(']');
  return *this;
}
Writer &Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
Writer &Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
  return *this;
}
Writer &Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  return *this;
}
Writer &Writer::boolean(bool value) {
  before_value();
  raw(value ? "true" : "false");
  return *this;
}
Writer &Writer::null() {
  before_value();
  raw("null");
  return *this;
}

}  // namespace common::json
