#pragma once
// The strict JSON of the pipe protocol and the sealed record.
//
// The reader keeps what a general-purpose DOM throws away: the order of an
// object's entries, repeated keys (so that a reader of a record can refuse
// them), and the kind of a number (unsigned integer, negative integer,
// integer out of range, number with fraction or exponent), so that "22.0",
// "2e1" and "-1" never pass for an integer field. It refuses a byte-order
// mark, nesting deeper than the limit, and anything but whitespace after
// the value.
//
// The writer is compact: no whitespace, keys in the order they are written,
// strings escaped by the protocol's rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/secret.h"

namespace common::json {

enum class Kind {
  Null,
  Bool,
  Unsigned,    // an integer from 0 to 2^64-1, written without fraction or exponent
  Negative,    // a negative integer that fits in 64 bits
  BigInteger,  // an integer outside both ranges
  Float,       // a number written with a fraction or an exponent
  String,
  Array,
  Object,
};

class Value;
using Member = std::pair<std::string, Value>;

class Value {
 public:
  Value() = default;
  Value(const Value &) = default;
  Value(Value &&) noexcept = default;
  Value &operator=(const Value &) = default;
  Value &operator=(Value &&) noexcept = default;
  // Message texts may hold secrets; the string storage is zeroed on release.
  ~Value();

  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t u);
  static Value negative_integer(std::int64_t i);
  static Value big_integer();
  static Value floating(double d);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_unsigned() const { return kind_ == Kind::Unsigned; }

  bool as_bool() const { return bool_; }
  std::uint64_t as_unsigned() const { return unsigned_; }
  std::int64_t as_negative() const { return negative_; }
  double as_float() const { return float_; }
  const std::string &as_string() const { return string_; }
  std::string &as_string() { return string_; }
  const std::vector<Value> &items() const { return items_; }
  std::vector<Value> &items() { return items_; }
  const std::vector<Member> &members() const { return members_; }
  std::vector<Member> &members() { return members_; }

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t negative_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// The protocol refuses a message nested more than 127 arrays or objects deep.
inline constexpr std::size_t kMaxDepth = 127;

// Parses one whole JSON text (RFC 8259, UTF-8). Whitespace may surround the
// value; anything else after it fails. The error is a short internal
// description, never shown to a user.
Result<Value> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// Appends compact JSON to a buffer. Commas between entries and elements are
// written automatically; a key is followed by exactly one value.
class Writer {
 public:
  explicit Writer(SecretBuffer &out) : out_(out) {}

  Writer &begin_object();
  Writer &end_object();
  Writer &begin_array();
  Writer &end_array();
  Writer &key(std::string_view name);
  Writer &string(std::string_view text);
  Writer &unsigned_integer(std::uint64_t value);
  Writer &boolean(bool value);
  Writer &null();

  SecretBuffer &buffer() { return out_; }

 private:
  void before_value();
  void raw(std::string_view text);

  SecretBuffer &out_;
  // For each open object or array: whether it has an entry already.
  std::vector<bool> open_;
  bool after_key_ = false;
};

// Appends `text` as a JSON string: quotation mark and backslash escaped,
// \b \t \n \f \r, other control characters as \u00xx (lower-case hex),
// everything else (solidus, U+007F, non-ASCII) as its UTF-8 bytes.
void append_string(SecretBuffer &out, std::string_view text);

}  // namespace common::json
