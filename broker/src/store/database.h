#pragma once
// The one SQLite connection of the credential store, its statement cache
// and the few statements the store sends. Every SQLite failure becomes the
// single store error text; the engine's own code is dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "store/listed_rows.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

inline constexpr std::string_view kDatabaseFailure = "服务凭据数据库操作失败";
inline constexpr std::string_view kDatabaseTooNew = "服务数据库版本较新，拒绝降级";

// Turns any SQLite failure into the store's one text.
common::Error database_error();

inline constexpr std::uint32_t SCHEMA_VERSION = 1;
// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
inline constexpr int kOpenFlags = 0x8046;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::size_t kStatementCacheSize = 16;

namespace sql {
inline constexpr std::string_view kSchema =
    "PRAGMA synchronous=FULL; PRAGMA journal_mode=DELETE;\n"
    "            CREATE TABLE IF NOT EXISTS records(owner TEXT NOT NULL, id TEXT NOT NULL,\n"
    "            revision INTEGER NOT NULL, sealed BLOB, PRIMARY KEY(owner,id));\n"
    "            PRAGMA user_version=1;";
// An owner's live rows, whole, in one pass, in storage order: the owner's
// row ids come from the (owner,id) index and the rows are then read in row
// id order, so that each table page is read once. Read in id order, every
// row is a seek to an unrelated page; with thousands of rows that is a
// page read from the file per row once they outgrow the page cache.
inline constexpr std::string_view kListRows =
    "SELECT id, revision, sealed FROM records\n"
    "            WHERE rowid IN (SELECT rowid FROM records WHERE owner=?1) AND sealed IS NOT NULL";
inline constexpr std::string_view kLoadSealed = "SELECT sealed FROM records WHERE owner=?1 AND id=?2";
inline constexpr std::string_view kReadRevision = "SELECT revision FROM records WHERE owner=?1 AND id=?2";
inline constexpr std::string_view kWriteRecord =
    "INSERT INTO records(owner,id,revision,sealed) VALUES(?1,?2,?3,?4)\n"
    "            ON CONFLICT(owner,id) DO UPDATE SET revision=excluded.revision,sealed=excluded.sealed";
inline constexpr std::string_view kWriteTombstone =
    "INSERT INTO records(owner,id,revision,sealed) VALUES(?1,?2,?3,NULL) ON CONFLICT(owner,id) DO UPDATE "
    "SET sealed=NULL,revision=excluded.revision";
inline constexpr std::string_view kBegin = "BEGIN IMMEDIATE";
inline constexpr std::string_view kCommit = "COMMIT";
inline constexpr std::string_view kRollback = "ROLLBACK";
inline constexpr std::string_view kUserVersion = "PRAGMA user_version";
}  // namespace sql

// A statement borrowed from the cache for one use; giving it back resets it
// and drops its bindings, so no parameter outlives the call.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt *statement) : statement_(statement) {}
  StatementUse(StatementUse &&other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  StatementUse &operator=(StatementUse &&) = delete;
  ~StatementUse();

  sqlite3_stmt *get() const { return statement_; }

 private:
  sqlite3_stmt *statement_;
};

class Connection {
 public:
  // Opens (or creates) the file with the store's flags and busy timeout.
  // The path is UTF-8; one holding a NUL or invalid UTF-8 fails.
  static common::Result<Connection> open(std::string_view path);

  Connection(Connection &&other) noexcept;
  Connection &operator=(Connection &&other) noexcept;
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection();

  // Runs every statement of the text in turn, discarding results.
  common::Status execute_batch(std::string_view text);
  // A prepared statement from the cache (compiled on first use; the least
  // recently used of 16 is finalised when a seventeenth text arrives).
  common::Result<StatementUse> prepare_cached(std::string_view text);

  // True while a transaction is open on the connection.
  bool in_transaction() const;
  std::size_t cached_statements() const { return cache_.size(); }

  // The raw handle, for tests that install hooks on the connection.
  sqlite3 *handle() const { return db_; }

 private:
  explicit Connection(sqlite3 *db) : db_(db) {}
  void close() noexcept;

  sqlite3 *db_ = nullptr;
  // Most recently used first.
  std::vector<std::pair<std::string, sqlite3_stmt *>> cache_;
};

// The schema version (0 to 2^32-1) from the database header.
common::Result<std::uint32_t> read_user_version(Connection &connection);

// One stored row: id, revision and sealed bytes.
struct ListedRow {
  std::string id;
  std::uint64_t revision = 0;
  std::vector<std::uint8_t> sealed;

  ListedRowView view() const noexcept { return ListedRowView{id, revision, sealed}; }
};
// Every live row of one owner in storage order (not by id).
common::Result<ListedRows> query_listed_rows(Connection &connection, std::string_view owner);

// The `sealed` column of one row: no row, a tombstone (NULL), or bytes.
struct SealedRow {
  bool found = false;
  std::optional<std::vector<std::uint8_t>> sealed;
};
common::Result<SealedRow> query_sealed_blob(Connection &connection, std::string_view owner,
                                            std::string_view id);
// The revision of one row, or nothing when there is no row.
common::Result<std::optional<std::uint64_t>> query_revision_value(Connection &connection,
                                                                  std::string_view owner,
                                                                  std::string_view id);

common::Status write_record_row(Connection &connection, std::string_view owner, std::string_view id,
                                std::uint64_t revision, const std::vector<std::uint8_t> &sealed);
common::Status write_tombstone_row(Connection &connection, std::string_view owner, std::string_view id,
                                   std::uint64_t revision);

}  // namespace store
