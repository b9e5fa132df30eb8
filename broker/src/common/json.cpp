#include "common/json.h"

#include <charconv>
#include <nlohmann/json.hpp>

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

using nl = nlohmann::json;

// Builds our Value tree from the events of nlohmann's strict SAX parser.
class Builder {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return add(Value::null()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  // The lexer reports tokens with a leading minus here, "-0" included.
  bool number_integer(nl::number_integer_t i) { return add(Value::negative_integer(i)); }
  bool number_unsigned(nl::number_unsigned_t u) { return add(Value::unsigned_integer(u)); }
  bool number_float(nl::number_float_t d, const nl::string_t &token) {
    bool written_as_float = token.find_first_of(".eE") != std::string::npos;
    return add(written_as_float ? Value::floating(d) : Value::big_integer());
  }
  bool string(nl::string_t &s) { return add(Value::string(std::move(s))); }
  bool binary(nl::binary_t &) { return fail("binary value"); }
  bool start_object(std::size_t) { return open(Value::object({}), true); }
  bool key(nl::string_t &k) {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return close(true); }
  bool start_array(std::size_t) { return open(Value::array({}), false); }
  bool end_array() { return close(false); }
  bool parse_error(std::size_t position, const std::string &, const nl::exception &) {
    if (error_.empty()) error_ = "JSON syntax error at byte " + std::to_string(position);
    return false;
  }

  Result<Value> finish(bool parsed) {
    if (!parsed || !has_root_) return common::fail(error_.empty() ? "JSON syntax error" : error_);
    return std::move(root_);
  }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool open(Value container, bool is_object) {
    if (stack_.size() >= max_depth_) return fail("JSON nested too deeply");
    stack_.push_back(std::move(container));
    if (is_object) keys_.emplace_back();
    return true;
  }
  bool close(bool is_object) {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    if (is_object) keys_.pop_back();
    return add(std::move(done));
  }
  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      has_root_ = true;
      return true;
    }
    Value &top = stack_.back();
    if (top.is_object())
      top.members().emplace_back(std::move(keys_.back()), std::move(v));
    else
      top.items().push_back(std::move(v));
    return true;
  }

  std::size_t max_depth_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  bool has_root_ = false;
  std::string error_;
};

}  // namespace

Result<Value> parse(std::string_view text, std::size_t max_depth) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return common::fail("JSON text starts with a byte-order mark");
  Builder builder(max_depth);
  bool parsed = nl::sax_parse(text.begin(), text.end(), &builder, nl::input_format_t::json, true, false);
  return builder.finish(parsed);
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
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        for (char e : {'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]}) out.push_back(static_cast<std::uint8_t>(e));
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
