#pragma once
// The rules of the strict JSON reader, one token at a time: every reader of
// this system's JSON (the value tree of `parse`, and readers that go from
// text straight into a record of fixed shape) takes its text through this
// class, so the rules for strings, numbers, literals, whitespace, nesting and
// the value budget exist once, with the same failures at the same bytes.
//
// A caller walks the text as the grammar goes: `start`, then one value
// (`begin_value`, then the call its token asks for), then `finish`. Any
// call that returns false has set `error()`, and the text must not be read
// further. Nesting depth is the caller's to pass down: the root is at depth
// 0, each element or entry one deeper than its container.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace common::json {

// What the value at the reader's position is, from its first byte.
enum class Token { Object, Array, String, Number, True, False, Null };

struct Number {
  Kind kind = Kind::Unsigned;  // Unsigned, Negative, BigInteger or Float
  std::uint64_t unsigned_integer = 0;
  std::int64_t negative_integer = 0;
  double floating = 0;
};

class Reader {
 public:
  Reader(std::string_view text, Limits limits);

  // Refuses a byte-order mark and a text holding more values than its length
  // allows (counted in a pass that builds nothing).
  bool start();
  // After the root value: nothing but whitespace may follow.
  bool finish();
  const std::string &error() const { return error_; }

  // Moves to the next value and tells what it is; counts it against the budget.
  bool begin_value(Token &token);

  // The value just begun, by its token. `empty` tells a container with no
  // entries, which is then already closed.
  bool enter_object(std::size_t depth, bool &empty);
  bool enter_array(std::size_t depth, bool &empty);
  // An entry's key and its ':'; the entry's value follows.
  bool member_key(std::string &key);
  // After an entry or element: `more` if a ',' follows, else the container is closed.
  bool object_next(bool &more);
  bool array_next(bool &more);
  // Decodes the string into `out`, which must be empty. Its storage is
  // reserved once for the written length, so decoding never leaves a
  // partial copy behind in a freed block.
  bool read_string(std::string &out);
  bool read_number(Number &out);
  bool read_literal(Token token);

  // Reads the value begun with `token` at `depth` and keeps nothing of it;
  // decoded strings are wiped.
  bool skip(Token token, std::size_t depth);
  bool skip_value(std::size_t depth);

 private:
  bool fail(const char *text);
  bool values_within_budget() const;
  const unsigned char *closing_quote(const unsigned char *open) const;
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool to_double(const unsigned char *start, double &out);
  long long decimal_exponent(const unsigned char *p) const;
  bool read_hex4(unsigned &value);
  bool read_escape(std::string &out);
  std::size_t utf8_length() const;
  bool skip_string();

  const unsigned char *begin_;
  const unsigned char *p_;
  const unsigned char *end_;
  std::size_t max_depth_;
  std::size_t values_left_;
  std::string error_;
};

}  // namespace common::json
