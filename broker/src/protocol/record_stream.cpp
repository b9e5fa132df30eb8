/*
 * Walks the JSON text once and stores each value in the caller's record as it passes. The record
 * readers give read_fields a callback that maps a field's position to a member and its typed
 * reader. Two outcomes travel separately: the return value says whether the text can be read on,
 * `problem` whether the value suited its field. A value of the wrong kind is therefore still
 * consumed, or the step to the next entry would start in the middle of it.
 */
#include "protocol/record_stream.h"

#include <limits>

namespace protocol::stream {

using common::json::Kind;
using common::json::Number;
using common::json::Token;

// An unknown key gives fields.size(), which read_fields recognises as its N.
std::size_t detail::field_index(std::span<const FieldSpec> fields, std::string_view key) {
  std::size_t i = 0;
  while (i < fields.size() && fields[i].key != key) ++i;
  return i;
}

bool read_text(Reader &reader, std::size_t depth, std::string &out, std::string &problem) {
  Token token;
  if (!reader.begin_value(token)) return false;
  if (token == Token::String) return reader.read_string(out);
  problem = kExpectedText;
  // Passing on the result of skip lets a syntax fault inside the unwanted value win over the
  // problem just noted.
  return reader.skip(token, depth);
}

bool read_secret_text(Reader &reader, std::size_t depth, common::SecretString &out, std::string &problem) {
  std::string text;
  const bool read = read_text(reader, depth, text, problem);
  if (read && problem.empty()) out.assign(text);
  // Reached after a failed read too, so text decoded before the fault is wiped as well; capacity
  // covers bytes beyond the string's current end.
  common::wipe_memory(text.data(), text.capacity());
  return read;
}

namespace {
bool read_unsigned(Reader &reader, std::size_t depth, std::uint64_t max, std::uint64_t &out,
                   std::string &problem) {
  Token token;
  if (!reader.begin_value(token)) return false;
  if (token != Token::Number) {
    problem = kExpectedUnsigned;
    return reader.skip(token, depth);
  }
  Number number;
  if (!reader.read_number(number)) return false;
  // The number is already consumed here, so a wrong kind or range only sets the problem and the
  // reader can go on.
  if (number.kind != Kind::Unsigned)
    problem = kExpectedUnsigned;
  else if (number.unsigned_integer > max)
    problem = kIntegerOutOfRange;
  else
    out = number.unsigned_integer;
  return true;
}
}  // namespace

bool read_u16(Reader &reader, std::size_t depth, std::uint16_t &out, std::string &problem) {
  std::uint64_t value = 0;
  if (!read_unsigned(reader, depth, std::numeric_limits<std::uint16_t>::max(), value, problem)) return false;
  // After a problem `value` is still 0, so 65536 stores 0 in `out`; the caller has to look at
  // `problem` before using it.
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool read_u64(Reader &reader, std::size_t depth, std::uint64_t &out, std::string &problem) {
  return read_unsigned(reader, depth, std::numeric_limits<std::uint64_t>::max(), out, problem);
}

bool read_bool(Reader &reader, std::size_t depth, bool &out, std::string &problem) {
  Token token;
  if (!reader.begin_value(token)) return false;
  if (token != Token::True && token != Token::False) {
    problem = kExpectedBool;
    return reader.skip(token, depth);
  }
  // Set from the token alone, so `out` counts only if read_literal then succeeds.
  out = token == Token::True;
  return reader.read_literal(token);
}

// The case numbers are positions in kTargetFields, so the table and this switch must change
// together; a field added at the end of the table alone would land in the default case.
bool read_target(Reader &reader, std::size_t depth, Target &out, std::string &problem) {
  return read_fields(reader, depth, kTargetFields, kTargetOtherKeys, "Target", problem,
                     [&](std::size_t i, std::size_t at, std::string &field_problem) {
                       switch (i) {
                         case 0:
                           return read_text(reader, at, out.id, field_problem);
                         case 1:
                           return read_text(reader, at, out.host, field_problem);
                         case 2:
                           return read_u16(reader, at, out.port, field_problem);
                         case 3:
                           return read_text(reader, at, out.username, field_problem);
                         default:
                           return read_bool(reader, at, out.privateKey, field_problem);
                       }
                     });
}

bool read_profile(Reader &reader, std::size_t depth, Profile &out, std::string &problem) {
  return read_fields(reader, depth, kProfileFields, kProfileOtherKeys, "Profile", problem,
                     [&](std::size_t i, std::size_t at, std::string &field_problem) {
                       switch (i) {
                         case 0:
                           // A fault inside the target becomes the problem of field 0 only, so the
                           // rest of the Profile is still read. A repeated key in the Profile is
                           // thus reported ahead of a bad port in its target.
                           return read_target(reader, at, out.target, field_problem);
                         case 1:
                           return read_u64(reader, at, out.revision, field_problem);
                         case 2:
                           return read_text(reader, at, out.hostKey, field_problem);
                         default:
                           return read_bool(reader, at, out.cleanupPending, field_problem);
                       }
                     });
}

bool read_secrets(Reader &reader, std::size_t depth, Secrets &out, std::string &problem) {
  return read_fields(reader, depth, kSecretsFields, kSecretsOtherKeys, "Secrets", problem,
                     [&](std::size_t i, std::size_t at, std::string &field_problem) {
                       // Position 0 is the password and any other the private key, which ties this
                       // line to the order of kSecretsFields.
                       return read_secret_text(reader, at, i == 0 ? out.password : out.privateKey,
                                               field_problem);
                     });
}

}  // namespace protocol::stream
