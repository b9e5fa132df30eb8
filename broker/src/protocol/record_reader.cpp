/*
 * Turns parsed JSON values into the raw material of a record, by pointing into the value tree
 * instead of copying it. FieldSource::of or split_tag first reduces an object or array to its
 * entries, collect_fields then matches those to the declared fields, and the typed readers convert
 * one value each. Sources, tags and slots all borrow from the parsed value, so it must outlive
 * them.
 */
#include "protocol/record_reader.h"

#include <limits>

namespace protocol {

using common::fail;
using common::json::Kind;

std::string key_not_its_own(std::string_view what, std::string_view key) {
  return std::string(what) + ": key \"" + std::string(key) + "\" is not its own";
}

std::string key_repeated(std::string_view what, std::string_view key) {
  return std::string(what) + ": key \"" + std::string(key) + "\" repeated";
}

std::string key_missing(std::string_view what, std::string_view key) {
  return std::string(what) + ": key \"" + std::string(key) + "\" missing";
}

std::string wrong_array_length(std::string_view what, std::size_t elements, std::size_t fields) {
  return std::string(what) + ": array of " + std::to_string(elements) + " elements, expected " +
         std::to_string(fields);
}

common::Result<FieldSource> FieldSource::of(const Value &value) {
  FieldSource source;
  if (value.is_array()) {
    source.positional = true;
    source.items = value.items();
    return source;
  }
  if (!value.is_object()) return fail(kNotARecord);
  source.members.reserve(value.members().size());
  // Repeated keys are kept here; collect_fields refuses them, since only there is the record's
  // name known for the failure text.
  for (const Member &member : value.members()) source.members.push_back(&member);
  return source;
}

common::Result<Tagged> split_tag(const Value &value, std::string_view tag_key) {
  Tagged tagged;
  if (value.is_array()) {
    if (value.items().empty()) return fail("an empty array has no tag");
    tagged.tag = &value.items().front();
    tagged.fields.positional = true;
    // Dropping the tag lines the rest up with the declared fields: in ["x", 1, 2] the element 1
    // becomes item 0.
    tagged.fields.items = std::span<const Value>(value.items()).subspan(1);
    return tagged;
  }
  if (!value.is_object()) return fail("a tagged value must be a JSON object or array");
  tagged.fields.members.reserve(value.members().size());
  // The walk goes on after the tag is found, because a second one further on must still fail.
  for (const Member &member : value.members()) {
    if (member.first != tag_key) {
      tagged.fields.members.push_back(&member);
      continue;
    }
    if (tagged.tag) return fail("tag \"" + std::string(tag_key) + "\" repeated");
    tagged.tag = &member.second;
  }
  if (!tagged.tag) return fail("tag \"" + std::string(tag_key) + "\" missing");
  return tagged;
}

// `slots` must be as long as `fields`, as both forms write to it by field index. In array form
// `optional` has no effect: three fields need three elements, even if one of them may be left out
// of an object.
common::Status collect_fields(const FieldSource &source, std::span<const FieldSpec> fields, OtherKeys other,
                              std::span<const Value *> slots, std::string_view what) {
  if (source.positional) {
    if (source.items.size() != fields.size())
      return fail(wrong_array_length(what, source.items.size(), fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) slots[i] = &source.items[i];
    return common::ok();
  }
  // Null means "not seen yet" to both the repeat check and the missing check below, so leftovers
  // from the caller must go first.
  for (const Value *&slot : slots) slot = nullptr;
  for (const Member *member : source.members) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].key != member->first) ++i;
    if (i == fields.size()) {
      if (other == OtherKeys::Refuse) return fail(key_not_its_own(what, member->first));
      // A skipped key leaves no trace in the slots, so it may also occur twice without failing.
      continue;
    }
    if (slots[i]) return fail(key_repeated(what, member->first));
    slots[i] = &member->second;
  }
  // Runs after all members are placed, so a foreign or repeated key is reported ahead of a missing
  // one.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!slots[i] && !fields[i].optional) return fail(key_missing(what, fields[i].key));
  return common::ok();
}

common::Result<std::string> read_text(const Value &value) {
  if (!value.is_string()) return fail(kExpectedText);
  return value.as_string();
}

common::Result<common::SecretString> read_secret_text(const Value &value) {
  if (!value.is_string()) return fail(kExpectedText);
  return common::SecretString(value.as_string());
}

namespace {
common::Result<std::uint64_t> read_unsigned(const Value &value, std::uint64_t max) {
  if (value.kind() != Kind::Unsigned) return fail(kExpectedUnsigned);
  // Compared at 64 bits before the callers narrow it: 65536 read as a 16-bit number fails here
  // instead of turning into 0.
  if (value.as_unsigned() > max) return fail(kIntegerOutOfRange);
  return value.as_unsigned();
}
}  // namespace

common::Result<std::uint16_t> read_u16(const Value &value) {
  auto n = read_unsigned(value, std::numeric_limits<std::uint16_t>::max());
  if (!n) return std::move(n).take_error();
  return static_cast<std::uint16_t>(*n);
}

common::Result<std::uint32_t> read_u32(const Value &value) {
  auto n = read_unsigned(value, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::move(n).take_error();
  return static_cast<std::uint32_t>(*n);
}

common::Result<std::uint64_t> read_u64(const Value &value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max());
}

common::Result<bool> read_bool(const Value &value) {
  if (!value.is_bool()) return fail(kExpectedBool);
  return value.as_bool();
}

}  // namespace protocol
