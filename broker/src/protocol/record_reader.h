#pragma once
// The reading rules shared by every record of the pipe messages and of the
// sealed credential record: an object whose keys may stand in any order (a
// repeated key fails, a key that is not the record's own is refused or
// skipped per record type, a missing field fails unless it is optional), or
// an array holding exactly the fields in declared order. Tagged enumerations
// (Change, Request, Response) first split off their tag and then read the
// remaining entries by the same rules.
//
// A reader first collects the JSON value of every field and only then
// converts them, so a record is built whole or not at all.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"

// Assigns the value of a Result expression to `target`, or returns its error.
#define VARKO_READ_INTO(target, expr)                                           \
  do {                                                                          \
    auto varko_read_result_ = (expr);                                           \
    if (!varko_read_result_) return std::move(varko_read_result_).take_error(); \
    target = std::move(*varko_read_result_);                                    \
  } while (false)

namespace protocol {

using common::json::Member;
using common::json::Value;

enum class OtherKeys { Refuse, Skip };

// The entries of a record: the members of an object, or the elements of an
// array, in both cases possibly without the tag of an enumeration.
struct FieldSource {
  bool positional = false;
  std::vector<const Member *> members;  // object form
  std::span<const Value> items;         // array form

  // A plain record value: any object or array, anything else fails.
  static common::Result<FieldSource> of(const Value &value);
};

// The tag of an enumeration and the entries that follow or surround it.
struct Tagged {
  const Value *tag = nullptr;
  FieldSource fields;
};

// Object form: the one member named `tag_key` (anywhere) is the tag; array
// form: the first element is. A missing or repeated tag, an empty array and
// any other value fail.
common::Result<Tagged> split_tag(const Value &value, std::string_view tag_key);

struct FieldSpec {
  std::string_view key;
  bool optional = false;  // may be left out of an object (then absent)
};

// Finds the value of every field. In the returned slots an optional field
// left out of an object is nullptr. `what` names the record in failures.
common::Status collect_fields(const FieldSource &source, std::span<const FieldSpec> fields, OtherKeys other,
                              std::span<const Value *> slots, std::string_view what);

template <std::size_t N>
common::Result<std::array<const Value *, N>> fields_of(const FieldSource &source,
                                                       const std::array<FieldSpec, N> &fields,
                                                       OtherKeys other, std::string_view what) {
  std::array<const Value *, N> slots{};
  VARKO_TRY(collect_fields(source, fields, other, slots, what));
  return slots;
}

template <std::size_t N>
common::Result<std::array<const Value *, N>> fields_of(const Value &value,
                                                       const std::array<FieldSpec, N> &fields,
                                                       OtherKeys other, std::string_view what) {
  auto source = FieldSource::of(value);
  if (!source) return std::move(source).take_error();
  return fields_of(*source, fields, other, what);
}

// The failure texts of the reading rules, shared with the readers that go
// from text straight into a record (record_stream.h).
inline constexpr const char *kNotARecord = "a record must be a JSON object or array";
inline constexpr const char *kExpectedText = "expected a JSON string";
inline constexpr const char *kExpectedUnsigned = "expected an unsigned integer";
inline constexpr const char *kIntegerOutOfRange = "integer out of range";
inline constexpr const char *kExpectedBool = "expected true or false";
std::string key_not_its_own(std::string_view what, std::string_view key);
std::string key_repeated(std::string_view what, std::string_view key);
std::string key_missing(std::string_view what, std::string_view key);
std::string wrong_array_length(std::string_view what, std::size_t elements, std::size_t fields);

// Typed field readers. Integers must be written without sign, fraction or
// exponent and fit the type; booleans are true or false only; texts are JSON
// strings only.
common::Result<std::string> read_text(const Value &value);
common::Result<common::SecretString> read_secret_text(const Value &value);
common::Result<std::uint16_t> read_u16(const Value &value);
common::Result<std::uint32_t> read_u32(const Value &value);
common::Result<std::uint64_t> read_u64(const Value &value);
common::Result<bool> read_bool(const Value &value);

// Reads a tagged message whose tag must be one of `names` as a JSON string
// (Request, Response): `read_fields(Alternative{}, fields)` reads the
// alternative at the tag's position from the remaining entries.
template <class Message, class ReadFields>
common::Result<Message> read_named_alternative(const Value &value, std::string_view tag_key,
                                               std::span<const std::string_view> names,
                                               ReadFields read_fields) {
  using Variant = decltype(Message::value);
  auto tagged = split_tag(value, tag_key);
  if (!tagged) return std::move(tagged).take_error();
  if (!tagged->tag->is_string()) return common::fail("the tag must be a JSON string");
  std::size_t index = 0;
  while (index < names.size() && tagged->tag->as_string() != names[index]) ++index;
  if (index == names.size()) return common::fail("unknown tag \"" + tagged->tag->as_string() + "\"");
  common::Result<Message> result = common::fail("unknown tag");
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (void)(result = read_fields(std::variant_alternative_t<I, Variant>{}, tagged->fields))
                 : void()),
     ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  return result;
}

// A list never reserves more than 1 MiB in advance, whatever count the
// array claims; beyond that it grows as elements are read.
inline constexpr std::size_t kMaxListReserveBytes = 1024 * 1024;

template <class T, class ReadElement>
common::Result<std::vector<T>> read_list(const Value &value, ReadElement read_element) {
  if (!value.is_array()) return common::fail("a list must be a JSON array");
  std::vector<T> list;
  list.reserve(std::min(value.items().size(), kMaxListReserveBytes / sizeof(T)));
  for (const Value &item : value.items()) {
    auto element = read_element(item);
    if (!element) return std::move(element).take_error();
    list.push_back(std::move(*element));
  }
  return list;
}

}  // namespace protocol
