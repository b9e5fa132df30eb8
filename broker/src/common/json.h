#pragma once
// The strict JSON of the pipe protocol and the sealed record.
//
// The reader keeps what a general-purpose DOM throws away: the order of an
// object's entries, repeated keys (so that a reader of a record can refuse
// them), and the kind of a number (unsigned integer, negative integer,
// integer out of range, number with fraction or exponent), so that "22.0",
// "2e1" and "-1" never pass for an integer field. It refuses a byte-order
// mark, nesting deeper than the limit, and anything but whitespace after
// the value, and a text holding more values than its length allows (see
// Limits).
//
// The writer is compact: no whitespace, keys in the order they are written,
// strings escaped by the protocol's rules.

#include <cstddef>
#include <cstdint>
#include <memory>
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
  Value();
  Value(const Value &other);
  Value(Value &&) noexcept;
  Value &operator=(const Value &other);
  Value &operator=(Value &&) noexcept;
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

  // A scalar of another kind reads as false or zero.
  bool as_bool() const { return kind_ == Kind::Bool && scalar_.boolean; }
  std::uint64_t as_unsigned() const { return kind_ == Kind::Unsigned ? scalar_.unsigned_integer : 0; }
  std::int64_t as_negative() const { return kind_ == Kind::Negative ? scalar_.negative_integer : 0; }
  double as_float() const { return kind_ == Kind::Float ? scalar_.floating : 0; }
  const std::string &as_string() const { return string_; }
  std::string &as_string() { return string_; }
  // Empty for any other kind.
  const std::vector<Value> &items() const;
  const std::vector<Member> &members() const;

 private:
  Kind kind_ = Kind::Null;
  // One slot for the scalars: a large tree is mostly values, so their size
  // is what a message's tree costs.
  union Scalar {
    bool boolean;
    std::uint64_t unsigned_integer;
    std::int64_t negative_integer;
    double floating;
  } scalar_{.unsigned_integer = 0};
  std::string string_;
  // The elements or entries of a non-empty array or object, held apart so
  // that the other values, most of a large tree, do not carry them.
  struct Containers;
  std::unique_ptr<Containers> containers_;
};

// The protocol refuses a message nested more than 127 arrays or objects deep.
inline constexpr std::size_t kMaxDepth = 127;

// The deepest nesting any caller may ask for. The reader, and the tree's
// copies and destruction, recurse once per level; this many levels fit a
// 1 MiB stack even under AddressSanitizer. A larger limit is lowered to it.
inline constexpr std::size_t kMaxSupportedDepth = 256;

// A tree costs many times the bytes of its values' text, so a text may hold
// no more values than a fixed allowance and one for every `bytes_per_value`
// of its bytes, counted in a first pass before anything is built. Every
// record and list of this system spends more than eight bytes a value as it
// is written; the denser array forms (a list of sessions: three and a half)
// fit the allowance up to some 400 KB. A frame of a million one-digit
// numbers does not.
inline constexpr std::size_t kValueAllowance = 65536;
inline constexpr std::size_t kBytesPerValue = 8;

struct Limits {
  std::size_t max_depth = kMaxDepth;
  // 0 lifts the bound on values.
  std::size_t bytes_per_value = kBytesPerValue;
};

// Parses one whole JSON text (RFC 8259, UTF-8). Whitespace may surround the
// value; anything else after it fails. The error is a short internal
// description, never shown to a user.
Result<Value> parse(std::string_view text, Limits limits = {});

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
