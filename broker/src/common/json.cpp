#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/json_reader.h"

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

bool build(Reader &reader, Value &out, std::size_t depth);

bool build_object(Reader &reader, Value &out, std::size_t depth) {
  bool empty = false;
  if (!reader.enter_object(depth, empty)) return false;
  std::vector<Member> members;
  for (bool more = !empty; more;) {
    std::string key;
    if (!reader.member_key(key)) return false;
    members.emplace_back(std::move(key), Value());
    if (!build(reader, members.back().second, depth + 1) || !reader.object_next(more)) return false;
  }
  out = Value::object(std::move(members));
  return true;
}

bool build_array(Reader &reader, Value &out, std::size_t depth) {
  bool empty = false;
  if (!reader.enter_array(depth, empty)) return false;
  std::vector<Value> items;
  for (bool more = !empty; more;) {
    items.emplace_back();
    if (!build(reader, items.back(), depth + 1) || !reader.array_next(more)) return false;
  }
  out = Value::array(std::move(items));
  return true;
}

bool build_number(Reader &reader, Value &out) {
  Number number;
  if (!reader.read_number(number)) return false;
  switch (number.kind) {
    case Kind::Unsigned:
      out = Value::unsigned_integer(number.unsigned_integer);
      break;
    case Kind::Negative:
      out = Value::negative_integer(number.negative_integer);
      break;
    case Kind::Float:
      out = Value::floating(number.floating);
      break;
    default:
      out = Value::big_integer();
  }
  return true;
}

// Builds the tree of one value. Strings are decoded straight into the Value
// that keeps them (whose storage is wiped on release), so no working copy of
// a message text outlives the parse. Recursion is bounded by the reader's
// depth limit, the tree's size by its value budget.
bool build(Reader &reader, Value &out, std::size_t depth) {
  Token token;
  if (!reader.begin_value(token)) return false;
  switch (token) {
    case Token::Object:
      return build_object(reader, out, depth);
    case Token::Array:
      return build_array(reader, out, depth);
    case Token::String: {
      std::string text;
      if (!reader.read_string(text)) {
        // What was decoded before the fault may be the start of a secret.
        wipe_memory(text.data(), text.capacity());
        return false;
      }
      out = Value::string(std::move(text));
      return true;
    }
    case Token::Number:
      return build_number(reader, out);
    case Token::True:
    case Token::False:
      if (!reader.read_literal(token)) return false;
      out = Value::boolean(token == Token::True);
      return true;
    case Token::Null:
      return reader.read_literal(token);
  }
  return false;
}

}  // namespace

Result<Value> parse(std::string_view text, Limits limits) {
  Reader reader(text, limits);
  if (!reader.start()) return common::fail(reader.error());
  Value root;
  if (!build(reader, root, 0) || !reader.finish()) return common::fail(reader.error());
  return root;
}

namespace {

inline void append_byte(SecretBuffer &out, char byte) {
  if (out.size() == out.capacity()) common::reserve_more(out, 1);
  out.push_back(static_cast<std::uint8_t>(byte));
}

}  // namespace

void append_string(SecretBuffer &out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  append_byte(out, '"');
  std::size_t run = 0;
  auto flush = [&](std::size_t end) { common::append_raw(out, text.substr(run, end - run)); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    flush(i);
    run = i + 1;
    append_byte(out, '\\');
    switch (c) {
      case '"':
        append_byte(out, '"');
        break;
      case '\\':
        append_byte(out, '\\');
        break;
      case '\b':
        append_byte(out, 'b');
        break;
      case '\t':
        append_byte(out, 't');
        break;
      case '\n':
        append_byte(out, 'n');
        break;
      case '\f':
        append_byte(out, 'f');
        break;
      case '\r':
        append_byte(out, 'r');
        break;
      default:
        for (char e : {'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]}) append_byte(out, e);
    }
  }
  flush(text.size());
  append_byte(out, '"');
}

void Writer::raw(std::string_view text) { common::append_raw(out_, text); }

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!open_.empty()) {
    if (open_.back()) append_byte(out_, ',');
    open_.back() = true;
  }
}

Writer &Writer::begin_object() {
  before_value();
  append_byte(out_, '{');
  open_.push_back(false);
  return *this;
}
Writer &Writer::end_object() {
  open_.pop_back();
  append_byte(out_, '}');
  return *this;
}
Writer &Writer::begin_array() {
  before_value();
  append_byte(out_, '[');
  open_.push_back(false);
  return *this;
}
Writer &Writer::end_array() {
  open_.pop_back();
  append_byte(out_, ']');
  return *this;
}
Writer &Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  append_byte(out_, ':');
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
