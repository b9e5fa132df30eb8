/*
 * Turns the installation record into pretty JSON and back. Both ways of writing end in the
 * serialize that takes a writer, so a record has the same members in its own file as when nested
 * in the journal; the ways of reading all end in from_value. The order of members is set by hand
 * in the writer and by kFields in the reader. Reading looks only at shape and types: what the
 * values mean is left to Installation::validate.
 */
#include "installation/record.h"

#include <array>

#include "common/unicode_text.h"
#include "protocol/record_reader.h"

namespace installation {
namespace {

using common::json::Value;

// from_value picks fields by their position here, f[0] being schema and f[6] previousDirectories,
// so an entry moved here must move there too.
constexpr std::array<protocol::FieldSpec, 7> kFields = {
    {{"schema"}, {"directory"}, {"version"}, {"sha256"}, {"generation"}, {"files"}, {"previousDirectories"}}};

common::Result<std::vector<std::string>> read_texts(const Value &value) {
  return protocol::read_list<std::string>(value, protocol::read_text);
}

common::Status write_paths(PrettyWriter &writer, std::string_view key,
                           const std::vector<std::string> &paths) {
  // All paths are checked before the key goes out, so a bad one never leaves a key without its
  // array.
  for (const std::string &path : paths) {
    if (!common::text::is_valid_utf8(path)) return common::fail(kInvalidPathText);
  }
  writer.key(key);
  writer.begin_array();
  for (const std::string &path : paths) writer.string(path);
  writer.end_array();
  return common::ok();
}

}  // namespace

// A failure part-way leaves the writer inside an open object, so its text must be dropped; the
// overload below does that by returning before take().
common::Status Installation::serialize(PrettyWriter &writer) const {
  writer.begin_object();
  writer.key("schema");
  writer.unsigned_integer(schema);
  VARKO_TRY(serialize_path_field(writer, "directory", directory));
  writer.key("version");
  writer.string(version);
  writer.key("sha256");
  writer.string(sha256);
  writer.key("generation");
  writer.string(generation);
  writer.key("files");
  writer.begin_array();
  for (const std::string &file : files) writer.string(file);
  writer.end_array();
  VARKO_TRY(write_paths(writer, "previousDirectories", previous_directories));
  writer.end_object();
  return common::ok();
}

common::Result<std::string> Installation::serialize() const {
  PrettyWriter writer;
  VARKO_TRY(serialize(writer));
  return writer.take();
}

common::Result<Installation> Installation::from_value(const Value &value) {
  auto fields = protocol::fields_of(value, kFields, protocol::OtherKeys::Refuse, "struct Installation");
  if (!fields) return std::move(fields).take_error();
  const auto &f = *fields;
  Installation record;
  VARKO_READ_INTO(record.schema, protocol::read_u32(*f[0]));
  VARKO_READ_INTO(record.directory, protocol::read_text(*f[1]));
  VARKO_READ_INTO(record.version, protocol::read_text(*f[2]));
  VARKO_READ_INTO(record.sha256, protocol::read_text(*f[3]));
  VARKO_READ_INTO(record.generation, protocol::read_text(*f[4]));
  VARKO_READ_INTO(record.files, read_texts(*f[5]));
  VARKO_READ_INTO(record.previous_directories, read_texts(*f[6]));
  return record;
}

common::Result<Installation> Installation::deserialize(std::string_view text) {
  auto value = common::json::parse(text);
  if (!value) return std::move(value).take_error();
  return from_value(*value);
}

common::Result<std::optional<Installation>> Installation::deserialize_optional(const Value &value) {
  // null is a success that holds no record, kept apart from a malformed value, which is an error.
  if (value.is_null()) return std::optional<Installation>();
  auto record = from_value(value);
  if (!record) return std::move(record).take_error();
  return std::optional<Installation>(std::move(*record));
}

}  // namespace installation
