/*
 * Opens the database and moves records between their stored and usable forms. save_record
 * serializes, seals and writes; load_record goes back through read_row and open_sealed_record,
 * which uses no store state, so a listing or an approval can open its rows outside the lock.
 * Revisions run through all of it: 0 stands for an unknown session, and a live row's number must
 * equal the one inside its sealed text. A store is built only after open_database has accepted the
 * file's version and applied the schema.
 */
#include "store/credential_store.h"

#include <algorithm>
#include <utility>

#include "store/record.h"

namespace store {

common::Result<LoadedRecord> open_sealed_record(CredentialProtector &protector, std::string_view owner,
                                                const ListedRowView &row) {
  // The plaintext is a wiping buffer: it is zeroed on every path out.
  auto plaintext = protector.unseal(row.sealed);
  if (!plaintext) return std::move(plaintext).take_error();
  auto record = Record::deserialize(*plaintext);
  if (!record) return common::fail(std::string(kRecordDamaged));
  // The sealed text repeats owner, id and revision so that a blob is accepted only in its own row:
  // one sealed at revision 3 but found in a row at revision 4, or under another session's id, is
  // refused although it unseals.
  if (record->owner != owner || record->profile.target.id != row.id ||
      record->profile.revision != row.revision)
    return common::fail(std::string(kBindingMismatch));
  return LoadedRecord{std::move(record->profile), std::move(record->secrets)};
}

common::Result<protocol::Profile> open_listed_row(CredentialProtector &protector, std::string_view owner,
                                                  const ListedRowView &row) {
  auto opened = open_sealed_record(protector, owner, row);
  if (!opened) return std::move(opened).take_error();
  return std::move(opened->profile);  // the secrets are wiped here
}

const std::string &PendingChange::session_id() const {
  // The lambda's explicit return type matters: without it the visit would yield a copy of the
  // string, and session_id would return a reference to a dead temporary.
  return std::visit(
      [](const auto &variant) -> const std::string & {
        if constexpr (std::is_same_v<std::decay_t<decltype(variant)>, protocol::Change::Configure>)
          return variant.target.id;
        else
          return variant.id;
      },
      change.value);
}

common::Result<Connection> open_database(std::string_view path) {
  auto connection = Connection::open(path);
  if (!connection) return connection;
  auto version = read_user_version(*connection);
  if (!version) return std::move(version).take_error();
  // Refused before the schema runs, so its statements are not applied to a newer file. They run on
  // every other open, also for a file that is already current, and must therefore bear repeating.
  if (*version > SCHEMA_VERSION) return common::fail(std::string(kDatabaseTooNew));
  VARKO_TRY(connection->execute_batch(sql::kSchema));
  return connection;
}

CredentialStore::CredentialStore(Connection connection, std::unique_ptr<CredentialProtector> protector,
                                 std::shared_ptr<const Clock> clock)
    : protector_(std::move(protector)), connection_(std::move(connection)), clock_(std::move(clock)) {}

CredentialStore::~CredentialStore() = default;

common::Result<CredentialStore> CredentialStore::open(std::string_view path,
                                                      std::unique_ptr<CredentialProtector> protector,
                                                      std::shared_ptr<const Clock> clock) {
  auto connection = open_database(path);
  if (!connection) return std::move(connection).take_error();
  return CredentialStore(std::move(*connection), std::move(protector), std::move(clock));
}

common::Result<std::uint64_t> CredentialStore::current_revision(std::string_view owner, std::string_view id) {
  auto value = query_revision_value(connection_, owner, id);
  if (!value) return std::move(value).take_error();
  return value->value_or(0);
}

common::Result<std::optional<SealedRecord>> CredentialStore::read_row(std::string_view owner,
                                                                      std::string_view id) {
  auto row = query_sealed_blob(connection_, owner, id);
  if (!row) return std::move(row).take_error();
  // A row found without a sealed blob is a tombstone and counts as absent, just as a missing row
  // does; current_revision still tells the two apart.
  if (!row->found || !row->sealed) return std::optional<SealedRecord>();
  auto revision = current_revision(owner, id);
  if (!revision) return std::move(revision).take_error();
  return std::optional<SealedRecord>(SealedRecord{std::string(id), *revision, std::move(*row->sealed)});
}

common::Result<std::optional<LoadedRecord>> CredentialStore::load_record(std::string_view owner,
                                                                         std::string_view id) {
  return load_opened(owner, id, nullptr);
}

common::Status CredentialStore::save_record(std::string_view owner, protocol::Profile profile,
                                            protocol::Secrets secrets) {
  const Record record{std::string(owner), std::move(profile), std::move(secrets)};
  common::SecretBuffer text;
  record.serialize(text);
  // An empty buffer is taken as a failed encoding and stops the save before anything is sealed.
  if (text.empty()) return common::fail(std::string(kCannotEncode));
  auto sealed = protector_->seal(text);
  if (!sealed) return std::move(sealed).take_error();
  {
    // A seal that does not give the same text back would store a record
    // that can never be loaded again.
    auto check = protector_->unseal(*sealed);
    if (!check) return std::move(check).take_error();
    if (!std::equal(check->begin(), check->end(), text.begin(), text.end()))
      return common::fail(std::string(kSealCheckFailed));
  }
  // Reached only after the seal was checked, so a failure above leaves the old row in place.
  // Within approve_batch this write belongs to the open transaction and is undone with it on a
  // rollback.
  return write_record_row(connection_, owner, record.profile.target.id, record.profile.revision, *sealed);
}

common::Result<ListedRows> CredentialStore::read_listing(std::string_view owner) {
  // One statement for the whole listing: ids, revisions and blobs come from
  // the same rows, read while the lock is held.
  return query_listed_rows(connection_, owner);
}

}  // namespace store
