/*
 * Runs the store's SQL on one SQLite connection and turns rows into typed results. The record
 * functions borrow a cached statement, check its parameter count, bind values, step it and copy
 * out what they need before the StatementUse goes out of scope and resets it. Column types are
 * checked before values are read, so a value of the wrong type fails instead of being converted.
 * The connection is opened without SQLite's own mutex, so callers must not use it from two threads
 * at once.
 */
#include "store/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "common/unicode_text.h"
#include "platform/files.h"

namespace store {

// The header gives the flags as a plain number and so needs no sqlite3.h; this ties the two
// together: 0x2 | 0x4 | 0x40 | 0x8000 = 0x8046.
static_assert(kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

common::Error database_error() { return common::fail(std::string(kDatabaseFailure)); }

// A moved-from object holds null and must leave the statement to its new holder. Resetting ends a
// read that stopped before its last row, and the bindings need their own call because a reset
// keeps them.
StatementUse::~StatementUse() {
  if (statement_ != nullptr) {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
}

namespace {

// The engine opens the database, its journal and their directory by name. A
// FIFO or a device planted under one of those names would block it for good
// (while the store's lock is held) or reach the device, so every open it
// makes goes through the layer's open, which refuses them unopened.
bool guard_engine_opens() {
  // The replacement applies to the default VFS, so to the whole process. It is tried once, on
  // first use, and a failure is remembered: later opens then fail too.
  static const bool guarded = [] {
    sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
    // The version test must come first, because the structure has xSetSystemCall only from version
    // 3 on.
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return false;
    return vfs->xSetSystemCall(vfs, "open",
                               reinterpret_cast<sqlite3_syscall_ptr>(&platform::open_file_or_directory)) ==
           SQLITE_OK;
  }();
  return guarded;
}

}  // namespace

common::Result<Connection> Connection::open(std::string_view path) {
  // SQLite takes a C string, so a NUL inside the path would cut it short and open another file.
  if (path.find('\0') != std::string_view::npos || !common::text::is_valid_utf8(path))
    return database_error();
  if (!guard_engine_opens()) return database_error();
  const std::string text(path);
  sqlite3 *db = nullptr;
  const int rc = sqlite3_open_v2(text.c_str(), &db, kOpenFlags, nullptr);
  // SQLite can hand back a handle even when the open fails, so ownership is taken before rc is
  // looked at.
  Connection connection(db);  // closes the handle on every failure below
  if (rc != SQLITE_OK || db == nullptr) return database_error();
  // A lock held by another connection is waited for up to 5000 ms before the call fails as busy.
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return database_error();
  return connection;
}

Connection::Connection(Connection &&other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  // The source must keep no statements, or its destructor would finalise the same ones again.
  other.cache_.clear();
}

Connection &Connection::operator=(Connection &&other) noexcept {
  if (this != &other) {
    // The old statements and handle must go before the members are overwritten, or they would
    // leak.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

// Statements are finalised before the handle is closed, since sqlite3_close_v2 keeps a connection
// alive while any remain. Both members are left empty, so a second call does nothing. No
// StatementUse may outlive this call: its destructor would reset a finalised statement.
void Connection::close() noexcept {
  for (auto &entry : cache_) sqlite3_finalize(entry.second);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Stops at the first statement that fails. Earlier ones keep their effect, and a transaction the
// text began may still be open, which in_transaction shows. The copy supplies the terminating NUL
// that sqlite3_exec needs.
common::Status Connection::execute_batch(std::string_view text) {
  const std::string sql(text);
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return database_error();
  return common::ok();
}

// Entries are matched by exact text. Two uses of the same text share one sqlite3_stmt, so the
// first must be finished before the second is taken; likewise, an eviction finalises its statement
// even if a use still holds it.
common::Result<StatementUse> Connection::prepare_cached(std::string_view text) {
  auto hit =
      std::find_if(cache_.begin(), cache_.end(), [&](const auto &entry) { return entry.first == text; });
  if (hit != cache_.end()) {
    // Moves the hit to the front and keeps the order of the rest: with A, B, C cached and C hit,
    // the result is C, A, B.
    std::rotate(cache_.begin(), hit, hit + 1);
    return StatementUse(cache_.front().second);
  }
  sqlite3_stmt *statement = nullptr;
  const char *tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()),
                                    SQLITE_PREPARE_PERSISTENT, &statement, &tail);
  // SQLite reports success with a null statement when the text holds no SQL, so rc alone is not
  // enough.
  if (rc != SQLITE_OK || statement == nullptr) {
    sqlite3_finalize(statement);
    return database_error();
  }
  // Evicting after the compile means a text that fails to compile costs no cached entry. With 16
  // entries the last is dropped, leaving 15, and the insert brings the count back to 16.
  if (cache_.size() >= kStatementCacheSize) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
  cache_.emplace(cache_.begin(), std::string(text), statement);
  return StatementUse(statement);
}

// SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK, including a rollback it
// makes by itself after some errors.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

namespace {

// Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view
// need not live until the step.
common::Status bind_text(sqlite3_stmt *statement, int index, std::string_view text) {
  if (sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    return database_error();
  return common::ok();
}

common::Status bind_revision(sqlite3_stmt *statement, int index, std::uint64_t revision) {
  // SQLite integers are signed 64-bit: a larger revision cannot be stored.
  if (revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return database_error();
  if (sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(revision)) != SQLITE_OK)
    return database_error();
  return common::ok();
}

// Prepares a statement that takes exactly `parameters` values and binds
// owner and id as its first two.
common::Result<StatementUse> prepare_owner_id(Connection &connection, std::string_view text, int parameters,
                                              std::string_view owner, std::string_view id) {
  auto use = connection.prepare_cached(text);
  if (!use) return use;
  // A parameter left unbound would silently be read as NULL, so a mismatch between the SQL and its
  // caller fails here.
  if (sqlite3_bind_parameter_count(use->get()) != parameters) return database_error();
  VARKO_TRY(bind_text(use->get(), 1, owner));
  VARKO_TRY(bind_text(use->get(), 2, id));
  return use;
}

// Steps a statement that returns at most one row: true for a row.
common::Result<bool> step_once(sqlite3_stmt *statement) {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return database_error();
}

// A write that returns no rows is done in a single step, so a row here counts as a failure as
// well.
common::Status run_write(sqlite3_stmt *statement) {
  if (sqlite3_step(statement) != SQLITE_DONE) return database_error();
  return common::ok();
}

}  // namespace

common::Result<std::uint32_t> read_user_version(Connection &connection) {
  auto use = connection.prepare_cached(sql::kUserVersion);
  if (!use) return std::move(use).take_error();
  auto row = step_once(use->get());
  if (!row || !*row) return database_error();
  if (sqlite3_column_type(use->get(), 0) != SQLITE_INTEGER) return database_error();
  const sqlite3_int64 value = sqlite3_column_int64(use->get(), 0);
  // A negative version is refused, as the cast would turn -1 into 4294967295.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return database_error();
  return static_cast<std::uint32_t>(value);
}

namespace {

// Valid until the statement steps again.
common::Result<std::string_view> text_column(sqlite3_stmt *statement, int column) {
  // Checked first because sqlite3_column_text converts other types, so an integer 5 would pass as
  // "5".
  if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return database_error();
  const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
  // Asked for after the text, so that the size is that of the UTF-8 form just fetched.
  const int size = sqlite3_column_bytes(statement, column);
  if (text == nullptr && size != 0) return database_error();
  std::string_view value(text == nullptr ? "" : text, static_cast<std::size_t>(size));
  if (!common::text::is_valid_utf8(value)) return database_error();
  return value;
}

common::Result<std::uint64_t> revision_column(sqlite3_stmt *statement, int column) {
  if (sqlite3_column_type(statement, column) != SQLITE_INTEGER) return database_error();
  const sqlite3_int64 value = sqlite3_column_int64(statement, column);
  // The cast would turn -1 into 18446744073709551615, a revision bind_revision could never store.
  if (value < 0) return database_error();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// All or nothing: one malformed row fails the whole listing and drops the rows gathered so far.
common::Result<ListedRows> query_listed_rows(Connection &connection, std::string_view owner) {
  auto use = connection.prepare_cached(sql::kListRows);
  if (!use) return std::move(use).take_error();
  if (sqlite3_bind_parameter_count(use->get()) != 1) return database_error();
  VARKO_TRY(bind_text(use->get(), 1, owner));
  ListedRows rows;
  for (;;) {
    auto row = step_once(use->get());
    if (!row) return std::move(row).take_error();
    if (!*row) return rows;
    auto id = text_column(use->get(), 0);
    if (!id) return std::move(id).take_error();
    auto revision = revision_column(use->get(), 1);
    if (!revision) return std::move(revision).take_error();
    if (sqlite3_column_type(use->get(), 2) != SQLITE_BLOB) return database_error();
    const auto *bytes = static_cast<const std::uint8_t *>(sqlite3_column_blob(use->get(), 2));
    const int size = sqlite3_column_bytes(use->get(), 2);
    if (bytes == nullptr && size != 0) return database_error();
    // The id and blob still point into SQLite's memory, which the next step invalidates, so they
    // are copied now.
    rows.add(*id, *revision, std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(size)));
  }
}

common::Result<SealedRow> query_sealed_blob(Connection &connection, std::string_view owner,
                                            std::string_view id) {
  auto use = prepare_owner_id(connection, sql::kLoadSealed, 2, owner, id);
  if (!use) return std::move(use).take_error();
  auto row = step_once(use->get());
  if (!row) return std::move(row).take_error();
  SealedRow out;
  if (!*row) return out;
  // From here on the row exists; a NULL column leaves `sealed` without a value, which is how a
  // tombstone differs from a missing row.
  out.found = true;
  switch (sqlite3_column_type(use->get(), 0)) {
    case SQLITE_NULL:
      return out;
    case SQLITE_BLOB: {
      const auto *bytes = static_cast<const std::uint8_t *>(sqlite3_column_blob(use->get(), 0));
      const int size = sqlite3_column_bytes(use->get(), 0);
      // A zero-length blob comes back as a null pointer with size 0. That makes an empty vector,
      // not an absent one, so it isn't taken for a tombstone.
      out.sealed.emplace(bytes, bytes + size);
      return out;
    }
    default:
      return database_error();
  }
}

// The query does not filter on `sealed`, so a tombstone still yields its revision; only an id with
// no row at all gives nothing.
common::Result<std::optional<std::uint64_t>> query_revision_value(Connection &connection,
                                                                  std::string_view owner,
                                                                  std::string_view id) {
  auto use = prepare_owner_id(connection, sql::kReadRevision, 2, owner, id);
  if (!use) return std::move(use).take_error();
  auto row = step_once(use->get());
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<std::uint64_t>();
  if (sqlite3_column_type(use->get(), 0) != SQLITE_INTEGER) return database_error();
  const sqlite3_int64 value = sqlite3_column_int64(use->get(), 0);
  if (value < 0) return database_error();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value));
}

// Inserts the row or overwrites the one with the same owner and id, a tombstone included. The old
// revision is not compared, so any such check belongs to the caller.
common::Status write_record_row(Connection &connection, std::string_view owner, std::string_view id,
                                std::uint64_t revision, const std::vector<std::uint8_t> &sealed) {
  auto use = prepare_owner_id(connection, sql::kWriteRecord, 4, owner, id);
  if (!use) return std::move(use).take_error();
  VARKO_TRY(bind_revision(use->get(), 3, revision));
  // A null pointer would bind NULL, which marks a tombstone: never for an empty blob.
  const void *bytes = sealed.empty() ? static_cast<const void *>("") : sealed.data();
  if (sqlite3_bind_blob64(use->get(), 4, bytes, sealed.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return database_error();
  return run_write(use->get());
}

// Keeps the row with its new revision and a NULL blob, which listings skip. An id with no row gets
// one.
common::Status write_tombstone_row(Connection &connection, std::string_view owner, std::string_view id,
                                   std::uint64_t revision) {
  auto use = prepare_owner_id(connection, sql::kWriteTombstone, 3, owner, id);
  if (!use) return std::move(use).take_error();
  VARKO_TRY(bind_revision(use->get(), 3, revision));
  return run_write(use->get());
}

}  // namespace store
