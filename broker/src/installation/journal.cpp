/*
 * Converts the deploy journal between its structure and JSON text. Writing goes member by member
 * through one PrettyWriter; reading parses the text, sorts the members into slots by their index
 * in kJournalFields, and then converts each slot. The field table, the slot indexes and the key
 * names in serialize have to agree, because the reader refuses a key it does not know. Reading
 * accepts an object or a positional array, while writing produces only the object.
 */
#include "installation/journal.h"

#include "protocol/record_reader.h"

namespace installation {
namespace {

using common::json::Value;

// The last member came later: a journal without it is read as before, and
// the array form has only the first five.
constexpr std::array<protocol::FieldSpec, 6> kJournalFields = {
    {{"old", true}, {"target"}, {"existing"}, {"database"}, {"registration"}, {"serviceRegistered", true}}};
// Must stay the number of leading entries of kJournalFields that the array form carries. A new
// member therefore goes at the end of the table, or the positions in old arrays would shift.
constexpr std::size_t kPositionalJournalFields = 5;
constexpr std::array<protocol::FieldSpec, 2> kSnapshotFields = {{{"product", true}, {"uninstall"}}};

void write_optional_text(PrettyWriter &writer, const std::optional<std::string> &text) {
  if (text) {
    writer.string(*text);
  } else {
    writer.null();
  }
}

// The length is checked first, so the loop can index all three items; a shorter or longer array is
// an error and is not padded or cut.
common::Result<std::array<bool, 3>> read_existing(const Value &value) {
  if (!value.is_array() || value.items().size() != 3) return common::fail("expected an array of 3 booleans");
  std::array<bool, 3> existing{};
  for (std::size_t i = 0; i < 3; ++i) VARKO_READ_INTO(existing[i], protocol::read_bool(value.items()[i]));
  return existing;
}

}  // namespace

// Null and text are kept apart: null gives an empty optional, while "" gives an optional that
// holds an empty text. write_optional_text makes the same distinction, so a value survives a round
// trip.
common::Result<std::optional<std::string>> Snapshot::deserialize_optional_value(const Value &value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = protocol::read_text(value);
  if (!text) return std::move(text).take_error();
  return std::optional<std::string>(std::move(*text));
}

common::Result<std::vector<std::optional<std::string>>> Snapshot::deserialize_uninstall_values(
    const Value &value) {
  return protocol::read_list<std::optional<std::string>>(value, deserialize_optional_value);
}

common::Result<Snapshot> Snapshot::deserialize(const Value &value) {
  auto fields = protocol::fields_of(value, kSnapshotFields, protocol::OtherKeys::Skip, "struct Snapshot");
  if (!fields) return std::move(fields).take_error();
  Snapshot snapshot;
  // Only "product" is marked as optional in kSnapshotFields, so only its slot is tested before
  // use. A missing "product" reads the same as null.
  if ((*fields)[0]) VARKO_READ_INTO(snapshot.product, deserialize_optional_value(*(*fields)[0]));
  VARKO_READ_INTO(snapshot.uninstall, deserialize_uninstall_values(*(*fields)[1]));
  return snapshot;
}

common::Status Journal::serialize_old_field(PrettyWriter &writer, std::string_view key,
                                            const std::optional<Installation> &old) {
  writer.key(key);
  // The key is already written, so a missing record still needs a value, and null supplies it.
  if (!old) {
    writer.null();
    return common::ok();
  }
  return old->serialize(writer);
}

common::Status Journal::serialize_existing_field(PrettyWriter &writer, std::string_view key,
                                                 const std::array<bool, 3> &existing) {
  writer.key(key);
  writer.begin_array();
  for (bool present : existing) writer.boolean(present);
  writer.end_array();
  return common::ok();
}

common::Status Journal::serialize_database_field(PrettyWriter &writer, std::string_view key, bool database) {
  writer.key(key);
  writer.boolean(database);
  return common::ok();
}

common::Status Journal::serialize_registration_field(PrettyWriter &writer, std::string_view key,
                                                     const Snapshot &registration) {
  writer.key(key);
  writer.begin_object();
  writer.key("product");
  write_optional_text(writer, registration.product);
  writer.key("uninstall");
  writer.begin_array();
  for (const auto &value : registration.uninstall) write_optional_text(writer, value);
  writer.end_array();
  writer.end_object();
  return common::ok();
}

common::Status Journal::serialize_service_registered_field(PrettyWriter &writer, std::string_view key,
                                                           const std::optional<bool> &registered) {
  // This has to come before the key is written: a key left without a value would break the JSON.
  // Leaving out the whole member keeps "not known" distinct from false.
  if (!registered) return common::ok();
  writer.key(key);
  writer.boolean(*registered);
  return common::ok();
}

// The path member can fail on a target that is not valid UTF-8. The partial text then goes away
// with the local writer, and the caller gets only the error.
common::Result<std::string> Journal::serialize() const {
  PrettyWriter writer;
  writer.begin_object();
  VARKO_TRY(serialize_old_field(writer, "old", old));
  VARKO_TRY(serialize_path_field(writer, "target", target));
  VARKO_TRY(serialize_existing_field(writer, "existing", existing));
  VARKO_TRY(serialize_database_field(writer, "database", database));
  VARKO_TRY(serialize_registration_field(writer, "registration", registration));
  VARKO_TRY(serialize_service_registered_field(writer, "serviceRegistered", service_registered));
  writer.end_object();
  return writer.take();
}

common::Result<Journal> Journal::deserialize(std::string_view text) {
  auto value = common::json::parse(text);
  if (!value) return std::move(value).take_error();
  auto source = protocol::FieldSource::of(*value);
  if (!source) return std::move(source).take_error();
  // The slots are pointers and start as null, so an optional member that was not found can be told
  // apart below. They refer to parsed values, so `value` has to outlive the conversions.
  std::array<const Value *, kJournalFields.size()> f{};
  std::span<const protocol::FieldSpec> specs = kJournalFields;
  std::span<const Value *> slots = f;
  // Both spans are cut to the same five entries so that names and slots stay paired. f[5] then
  // stays null, and service_registered is left unset.
  if (source->positional) {
    specs = specs.first(kPositionalJournalFields);
    slots = slots.first(kPositionalJournalFields);
  }
  VARKO_TRY(protocol::collect_fields(*source, specs, protocol::OtherKeys::Refuse, slots, "struct Journal"));
  Journal journal;
  if (f[0]) VARKO_READ_INTO(journal.old, Installation::deserialize_optional(*f[0]));
  VARKO_READ_INTO(journal.target, protocol::read_text(*f[1]));
  VARKO_READ_INTO(journal.existing, read_existing(*f[2]));
  VARKO_READ_INTO(journal.database, protocol::read_bool(*f[3]));
  VARKO_READ_INTO(journal.registration, Snapshot::deserialize(*f[4]));
  if (f[5]) VARKO_READ_INTO(journal.service_registered, protocol::read_bool(*f[5]));
  return journal;
}

}  // namespace installation
