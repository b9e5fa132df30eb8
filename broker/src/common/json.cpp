#include "common/json.h"

#include <algorithm>
#include <charconv>

namespace common::json {

Value::~Value() { wipe_memory(string_.data(), string_.capacity()); }

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}
Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Unsigned;
  v.unsigned_ = u;
  return v;
}
Value Value::negative_integer(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Negative;
  v.negative_ = i;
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
  v.float_ = d;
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
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

namespace {

// A strict recursive-descent reader of RFC 8259 text. It is our own rather
// than a general library's because its working memory must not scatter
// copies of secrets: a string's storage is sized once from the raw token, so
// it never grows (a growing buffer frees the old block with its prefix of
// the text in it), and it moves into the Value, which wipes it.
class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  Result<Value> document() {
    skip_blanks();
    Value root;
    if (!value(root, 0)) return common::fail(error_);
    skip_blanks();
    if (pos_ != text_.size()) return fail_at("text after the JSON value");
    return root;
  }

 private:
  common::Error fail_at(const char *what) {
    return common::fail(std::string(what) + " at byte " + std::to_string(pos_));
  }
  bool error(const char *what) {
    if (error_.empty()) error_ = std::string(what) + " at byte " + std::to_string(pos_);
    return false;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return error("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool value(Value &out, std::size_t depth) {
    if (at_end()) return error("unexpected end of JSON text");
    switch (peek()) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = Value::string(std::move(text));
        return true;
      }
      case 't':
        out = Value::boolean(true);
        return literal("true");
      case 'f':
        out = Value::boolean(false);
        return literal("false");
      case 'n':
        out = Value::null();
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(Value &out, std::size_t depth) {
    if (depth >= max_depth_) return error("JSON nested too deeply");
    ++pos_;
    std::vector<Member> members;
    skip_blanks();
    if (!at_end() && peek() == '}') {
      ++pos_;
      out = Value::object(std::move(members));
      return true;
    }
    for (;;) {
      skip_blanks();
      if (at_end() || peek() != '"') return error("expected a member name");
      std::string key;
      if (!string(key)) return false;
      skip_blanks();
      if (at_end() || peek() != ':') return error("expected ':'");
      ++pos_;
      skip_blanks();
      Value item;
      if (!value(item, depth + 1)) return false;
      members.emplace_back(std::move(key), std::move(item));
      skip_blanks();
      if (at_end()) return error("unexpected end of JSON text");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != '}') return error("expected ',' or '}'");
      ++pos_;
      out = Value::object(std::move(members));
      return true;
    }
  }

  bool array(Value &out, std::size_t depth) {
    if (depth >= max_depth_) return error("JSON nested too deeply");
    ++pos_;
    std::vector<Value> items;
    skip_blanks();
    if (!at_end() && peek() == ']') {
      ++pos_;
      out = Value::array(std::move(items));
      return true;
    }
    for (;;) {
      skip_blanks();
      Value item;
      if (!value(item, depth + 1)) return false;
      items.push_back(std::move(item));
      skip_blanks();
      if (at_end()) return error("unexpected end of JSON text");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != ']') return error("expected ',' or ']'");
      ++pos_;
      out = Value::array(std::move(items));
      return true;
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t &unit) {
    if (text_.size() - pos_ < 4) return error("incomplete \\u escape");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(text_[pos_ + static_cast<std::size_t>(i)]);
      if (digit < 0) return error("invalid \\u escape");
      unit = unit << 4 | static_cast<std::uint32_t>(digit);
    }
    pos_ += 4;
    return true;
  }

  static void append_utf8(std::string &out, std::uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  bool escape(std::string &out) {
    if (at_end()) return error("incomplete escape");
    const char c = text_[pos_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return error("invalid escape");
    }
    std::uint32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return error("lone low surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return error("lone high surrogate");
      pos_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return error("invalid surrogate pair");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  // One well-formed UTF-8 sequence starting at pos_, copied to out.
  bool utf8_sequence(std::string &out) {
    const auto lead = static_cast<unsigned char>(peek());
    std::size_t extra = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return error("invalid UTF-8");
    }
    if (text_.size() - pos_ <= extra) return error("invalid UTF-8");
    for (std::size_t i = 1; i <= extra; ++i) {
      const auto next = static_cast<unsigned char>(text_[pos_ + i]);
      if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return error("invalid UTF-8");
    }
    out.append(text_.substr(pos_, extra + 1));
    pos_ += extra + 1;
    return true;
  }

  bool string(std::string &out) {
    ++pos_;  // the opening quotation mark
    // The decoded text is never longer than the raw token: reserve once.
    std::size_t end = pos_;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    out.reserve(std::min(end, text_.size()) - pos_);
    for (;;) {
      if (at_end()) return error("unterminated string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return error("control character in string");
      if (c == '\\') {
        ++pos_;
        if (!escape(out)) return false;
      } else if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
        ++pos_;
      } else if (!utf8_sequence(out)) {
        return false;
      }
    }
  }

  // Whether a number that does not fit a double is too large rather than
  // too small: the position of its first significant digit decides.
  static bool overflows(std::string_view token) {
    if (!token.empty() && token.front() == '-') token.remove_prefix(1);
    const std::size_t mark = token.find_first_of("eE");
    std::int64_t exponent = 0;
    if (mark != std::string_view::npos) {
      std::string_view digits = token.substr(mark + 1);
      const bool negative = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
      for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
      if (negative) exponent = -exponent;
      token = token.substr(0, mark);
    }
    const std::size_t point = token.find('.');
    const std::string_view whole = token.substr(0, point);
    if (whole != "0") return static_cast<std::int64_t>(whole.size()) - 1 + exponent > 0;
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : token.substr(point + 1);
    const std::size_t first = fraction.find_first_not_of('0');
    return first != std::string_view::npos && exponent - static_cast<std::int64_t>(first) - 1 > 0;
  }

  // An integer beyond 64 bits is still a number, unless not even a double holds it.
  static bool fits_double(const char *first, const char *last) {
    double d = 0;
    return std::from_chars(first, last, d).ec != std::errc::result_out_of_range;
  }

  bool number(Value &out) {
    const std::size_t start = pos_;
    const bool negative = !at_end() && peek() == '-';
    if (negative) ++pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ - from;
    };
    if (at_end() || peek() < '0' || peek() > '9') return error("invalid number");
    if (peek() == '0') {
      ++pos_;
    } else {
      digits();
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (digits() == 0) return error("invalid number");
      is_float = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (digits() == 0) return error("invalid number");
      is_float = true;
    }
    const char *first = text_.data() + start;
    const char *last = text_.data() + pos_;
    if (is_float) {
      double d = 0;
      if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range) {
        // A number too large for a double is refused; one too small reads as zero.
        if (overflows(std::string_view(first, static_cast<std::size_t>(last - first))))
          return error("number out of range");
        d = 0;
      }
      out = Value::floating(d);
    } else if (negative) {
      std::int64_t i = 0;
      const auto result = std::from_chars(first, last, i);
      if (result.ec != std::errc() && !fits_double(first, last)) return error("number out of range");
      out = result.ec == std::errc() ? Value::negative_integer(i) : Value::big_integer();
    } else {
      std::uint64_t u = 0;
      const auto result = std::from_chars(first, last, u);
      if (result.ec != std::errc() && !fits_double(first, last)) return error("number out of range");
      out = result.ec == std::errc() ? Value::unsigned_integer(u) : Value::big_integer();
    }
    return true;
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

Result<Value> parse(std::string_view text, std::size_t max_depth) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return common::fail("JSON text starts with a byte-order mark");
  return Reader(text, max_depth).document();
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
