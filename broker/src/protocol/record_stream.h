#pragma once
// Readers that go from JSON text straight into the records a sealed
// credential holds (Target, Profile, Secrets), with no value tree between:
// listing a user's sessions reads thousands of them. They take the text
// through the strict reader's own rules (common/json_reader.h) and accept
// and refuse exactly what the tree readers of records.h do, with the same
// failure texts:
// - a fault of the text itself (syntax, nesting, value budget) comes before
//   any fault of a record's shape, wherever in the text either stands, so a
//   record's faults are only noted while the rest of the text is read;
// - within one record, the first key that is repeated or not its own (in
//   text order) comes first, then the first missing field, then the first
//   field (in declared order) whose value does not read.
//
// Each reader reads one value at `depth`. It returns false for a fault of
// the text (the reader's error() tells it); a fault of the record leaves
// `problem` set (it must be empty on entry), the value read to its end, and
// the record partly filled, for the caller to drop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "protocol/records.h"

namespace protocol::stream {

using common::json::Reader;

bool read_text(Reader &reader, std::size_t depth, std::string &out, std::string &problem);
// The decoded text passes through storage that is wiped.
bool read_secret_text(Reader &reader, std::size_t depth, common::SecretString &out, std::string &problem);
bool read_u16(Reader &reader, std::size_t depth, std::uint16_t &out, std::string &problem);
bool read_u64(Reader &reader, std::size_t depth, std::uint64_t &out, std::string &problem);
bool read_bool(Reader &reader, std::size_t depth, bool &out, std::string &problem);

bool read_target(Reader &reader, std::size_t depth, Target &out, std::string &problem);
bool read_profile(Reader &reader, std::size_t depth, Profile &out, std::string &problem);
bool read_secrets(Reader &reader, std::size_t depth, Secrets &out, std::string &problem);

namespace detail {
std::size_t field_index(std::span<const FieldSpec> fields, std::string_view key);
}

// Reads a record whose fields are `fields` in either form:
// `read_field(i, depth, field_problem)` reads the value of field i.
template <std::size_t N, class ReadField>
bool read_fields(Reader &reader, std::size_t depth, const std::array<FieldSpec, N> &fields, OtherKeys other,
                 std::string_view what, std::string &problem, ReadField read_field) {
  using common::json::Token;
  Token token;
  if (!reader.begin_value(token)) return false;
  std::array<std::string, N> field_problems;
  bool empty = false;
  if (token == Token::Array) {
    if (!reader.enter_array(depth, empty)) return false;
    std::size_t elements = 0;
    for (bool more = !empty; more; ++elements) {
      const bool read = elements < N ? read_field(elements, depth + 1, field_problems[elements])
                                     : reader.skip_value(depth + 1);
      if (!read || !reader.array_next(more)) return false;
    }
    if (elements != N) {
      problem = wrong_array_length(what, elements, N);
      return true;
    }
  } else if (token == Token::Object) {
    if (!reader.enter_object(depth, empty)) return false;
    std::array<bool, N> seen{};
    std::string key;
    for (bool more = !empty; more;) {
      key.clear();
      if (!reader.member_key(key)) return false;
      const std::size_t i = detail::field_index(fields, key);
      if (problem.empty() && i == N && other == OtherKeys::Refuse) problem = key_not_its_own(what, key);
      if (problem.empty() && i < N && seen[i]) problem = key_repeated(what, key);
      const bool take = problem.empty() && i < N;
      if (take) seen[i] = true;
      const bool read = take ? read_field(i, depth + 1, field_problems[i]) : reader.skip_value(depth + 1);
      if (!read || !reader.object_next(more)) return false;
    }
    if (!problem.empty()) return true;
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && !fields[i].optional) {
        problem = key_missing(what, fields[i].key);
        return true;
      }
    }
  } else {
    problem = kNotARecord;
    return reader.skip(token, depth);
  }
  for (std::string &field_problem : field_problems) {
    if (!field_problem.empty()) {
      problem = std::move(field_problem);
      break;
    }
  }
  return true;
}

}  // namespace protocol::stream
