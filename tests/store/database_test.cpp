// The database file as an outside reader sees it, the schema version rule,
// which stored values count as damage, and the backup copy.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "store/backup.h"
#include "store/credential_store.h"
#include "support/store_fixtures.h"

namespace store {
namespace {

using test_support::MarkerProtector;
using test_support::ScratchDirectory;
using test_support::sqlite3_cli;

const std::string kOwner = "S-1-5-21-1-2-3-1000";

// Each call makes a new protector and passes no clock, so two opens of one path share nothing but
// the file itself.
common::Result<CredentialStore> open_at(const std::string &path) {
  return CredentialStore::open(path, std::make_unique<MarkerProtector>());
}

// A path that cannot be opened gives an empty string, just as an empty file does, so a match
// against non-empty bytes also proves that the file exists.
std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Database, NewFileGetsTheTableAndVersionOne) {
  ScratchDirectory dir;
  const auto db = dir.file("credentials.v1.db");
  // The temporary store is destroyed within this statement, so the outside reader below looks at a
  // file that no store holds open.
  ASSERT_TRUE(open_at(db));
  EXPECT_EQ(sqlite3_cli(db, "PRAGMA user_version;"), "1\n");
  EXPECT_EQ(sqlite3_cli(db, "PRAGMA journal_mode;"), "delete\n");
  // SQLite keeps the text of the CREATE statement, line break and indentation included, so
  // reflowing the schema fails here even if the table stays the same.
  EXPECT_EQ(sqlite3_cli(db, "SELECT sql FROM sqlite_master WHERE name='records';"),
            "CREATE TABLE records(owner TEXT NOT NULL, id TEXT NOT NULL,\n"
            "            revision INTEGER NOT NULL, sealed BLOB, PRIMARY KEY(owner,id))\n");
}

TEST(Database, ExistingVersionOneRowsStay) {
  ScratchDirectory dir;
  const auto db = dir.file("credentials.v1.db");
  ASSERT_TRUE(open_at(db));
  // One live row and one tombstone, whose sealed column is NULL. hex(NULL) prints nothing, which
  // is why the second expected line ends in a bare separator.
  sqlite3_cli(db, "INSERT INTO records VALUES('o','a',7,x'01'),('o','b',3,NULL);");
  ASSERT_TRUE(open_at(db));
  EXPECT_EQ(sqlite3_cli(db, "SELECT owner,id,revision,hex(sealed) FROM records ORDER BY id;"),
            "o|a|7|01\no|b|3|\n");
}

TEST(Database, VersionZeroFileIsUpgraded) {
  ScratchDirectory dir;
  const auto db = dir.file("credentials.v1.db");
  // Version 0 is also what a brand-new file reports. The unrelated table makes this a file with
  // content, which must gain the records table and the version all the same.
  sqlite3_cli(db, "CREATE TABLE other(x); PRAGMA user_version=0;");
  ASSERT_TRUE(open_at(db));
  EXPECT_EQ(sqlite3_cli(db, "PRAGMA user_version; SELECT count(*) FROM sqlite_master WHERE name='records';"),
            "1\n1\n");
}

// SQLite keeps the header field as a signed 32-bit value: 2^31-1 is the
// largest newer version a file can carry; negative values are damage.
TEST(Database, SchemaVersionRule) {
  struct Case {
    const char *version;
    const char *error;
  };
  for (const Case c :
       {Case{"2", "服务数据库版本较新，拒绝降级"}, Case{"2147483647", "服务数据库版本较新，拒绝降级"},
        Case{"-1", "服务凭据数据库操作失败"}}) {
    ScratchDirectory dir;
    const auto db = dir.file("credentials.v1.db");
    sqlite3_cli(db, std::string("PRAGMA user_version=") + c.version + ";");
    // Taken before the open, so that even a header change made by a refused open would show up as
    // a difference.
    const std::string before = file_bytes(db);
    auto opened = open_at(db);
    ASSERT_FALSE(opened) << c.version;
    EXPECT_EQ(opened.error(), c.error) << c.version;
    EXPECT_EQ(file_bytes(db), before) << "the file must stay untouched";
    EXPECT_EQ(sqlite3_cli(db, "SELECT count(*) FROM sqlite_master;"), "0\n");
  }
}

TEST(Database, UnusablePathsFail) {
  ScratchDirectory dir;
  // The explicit length 3 keeps the NUL and the "b" after it: read as a C string the path would
  // end at "a" and name another file. The other two are bytes that are not UTF-8 and a file in a
  // directory that does not exist.
  for (const std::string &path :
       {dir.file(std::string("a\0b", 3)), dir.file("\xff\xfe.db"), dir.file("none/x.db")}) {
    auto opened = open_at(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "服务凭据数据库操作失败");
  }
}

// A FIFO, socket or device under the database's names (a FIFO as the journal
// of an existing database would block the engine's open for good) is never
// opened: the open fails, and the object is left as it was.
TEST(Database, SpecialFilesUnderItsNamesAreNeverOpened) {
  // `kind` is used twice: as the type given to mknod and as the type lstat must still report.
  // Creating the character devices needs the privilege to make device nodes; without it the mknod
  // assertion ends the test.
  struct Case {
    const char *name;
    mode_t kind;
  } cases[] = {
      {"credentials.v1.db-journal", S_IFIFO},  {"credentials.v1.db-journal", S_IFCHR},
      {"credentials.v1.db-journal", S_IFSOCK}, {"credentials.v1.db", S_IFIFO},
      {"credentials.v1.db", S_IFCHR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.kind));
    ScratchDirectory dir;
    const auto db = dir.file("credentials.v1.db");
    // The journal cases need a real database with a row beside the special file. In the other
    // cases the database's name must still be free, because mknod fails on a name that exists.
    if (std::string(c.name) != "credentials.v1.db") {
      ASSERT_TRUE(open_at(db));
      sqlite3_cli(db, "INSERT INTO records VALUES('o','a',7,x'01');");
    }
    // A character device that reads as empty and swallows every write.
    ASSERT_EQ(::mknod(dir.file(c.name).c_str(), c.kind | 0600, c.kind == S_IFCHR ? ::makedev(1, 3) : 0), 0);
    auto opened = open_at(db);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "服务凭据数据库操作失败");
    struct stat st;
    // lstat examines the name itself without opening the object, so this check cannot block on the
    // FIFO.
    ASSERT_EQ(::lstat(dir.file(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
  }
}

TEST(Database, DamagedColumnsAreDatabaseFailures) {
  ScratchDirectory dir;
  const auto db = dir.file("credentials.v1.db");
  auto store = open_at(db);
  ASSERT_TRUE(store);
  // These rows hold the wrong storage class because column affinity converts only what it can:
  // 'five' stays text and 1.5 stays real in an INTEGER column, and 'abc' stays text in the BLOB
  // column. Only 'neg' is a true integer, refused for its sign.
  sqlite3_cli(
      db,
      "INSERT INTO records VALUES('o','neg',-1,NULL),('o','txt','five',NULL),('o','sealed-text',1,'abc'),"
      "('o','real',1.5,NULL);");
  for (const char *id : {"neg", "txt", "real"}) {
    auto revision = store->current_revision("o", id);
    ASSERT_FALSE(revision) << id;
    EXPECT_EQ(revision.error(), "服务凭据数据库操作失败");
  }
  // The revision of this row is a sound 1, so the failure comes from the sealed column holding
  // text in place of a blob.
  auto loaded = store->load_record("o", "sealed-text");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "服务凭据数据库操作失败");
  // Blob ids and ids that are not UTF-8 break the listing.
  sqlite3_cli(db, "INSERT INTO records VALUES('p',x'ff',1,x'00');");
  // TEXT affinity leaves a blob as it is, so the id is still a blob when read. One such row fails
  // the owner's whole listing; it is not skipped.
  auto listed = store->read_listing("p");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "服务凭据数据库操作失败");
  // The connection stays usable after a failed statement.
  EXPECT_TRUE(store->current_revision("o", "absent"));
}

TEST(Database, RevisionsBeyondSignedRangeCannotBeWritten) {
  ScratchDirectory dir;
  auto store = open_at(dir.file("credentials.v1.db"));
  ASSERT_TRUE(store);
  auto &connection = store->connection();
  // SQLite integers are signed 64-bit, so 2^63-1 is the last revision that fits. 2^63 would have
  // to be stored as a negative number, which the reads above treat as damage; it is refused on
  // writing.
  EXPECT_TRUE(write_tombstone_row(connection, "o", "a", 0x7fffffffffffffffULL));
  auto written = write_tombstone_row(connection, "o", "b", 0x8000000000000000ULL);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "服务凭据数据库操作失败");
  EXPECT_EQ(*store->current_revision("o", "a"), 0x7fffffffffffffffULL);
}

TEST(Database, StatementCacheKeepsSixteenMostRecent) {
  ScratchDirectory dir;
  auto connection = open_database(dir.file("c.db"));
  ASSERT_TRUE(connection);
  // Twenty distinct texts overflow the cache, whose size must then stand at its limit. "SELECT 19"
  // is the most recent one and so must still be held for the check below.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(connection->prepare_cached("SELECT " + std::to_string(i)));
  EXPECT_EQ(connection->cached_statements(), kStatementCacheSize);
  // A hit hands out the compiled statement again, not a new one.
  sqlite3_stmt *first = connection->prepare_cached("SELECT 19")->get();
  EXPECT_EQ(connection->prepare_cached("SELECT 19")->get(), first);
  EXPECT_EQ(connection->cached_statements(), kStatementCacheSize);
}

TEST(Database, StatementTextsAreExact) {
  // An edit that changes the length of a statement, even by one space, must change its number here
  // too.
  EXPECT_EQ(sql::kSchema.size(), 249u);
  EXPECT_EQ(sql::kWriteRecord.size(), 163u);
  EXPECT_EQ(sql::kWriteTombstone.size(), 142u);
}

// `dir` has to stay the first member, since the two paths are built from it. backup_database gets
// only the directory and finds both files by these names.
class Backup : public ::testing::Test {
 protected:
  ScratchDirectory dir;
  std::string db = dir.file("credentials.v1.db");
  std::string rollback = dir.file("credentials.rollback.db");
};

TEST_F(Backup, NoDatabaseMeansNothingToDo) {
  std::ofstream(rollback) << "older copy";
  ASSERT_TRUE(backup_database(dir.path()));
  EXPECT_EQ(file_bytes(rollback), "older copy");
  // SQLite by default creates a missing file when it opens one, so a backup that simply opened the
  // database would leave an empty one behind.
  EXPECT_FALSE(std::filesystem::exists(db));
}

TEST_F(Backup, UpgradesThenReplacesTheOlderCopy) {
  // Creates a database at version 0 without a records table, so the upgrade has something to do
  // before the copy.
  sqlite3_cli(db, "CREATE TABLE other(x);");
  std::ofstream(rollback) << "older copy";
  std::ofstream(rollback + ".pending") << "left by an interrupted copy";
  ASSERT_TRUE(backup_database(dir.path()));
  EXPECT_EQ(sqlite3_cli(rollback, "PRAGMA user_version; SELECT count(*) FROM records;"), "1\n0\n");
  // The bytes match only if the source itself was upgraded, not just the copy.
  EXPECT_EQ(file_bytes(rollback), file_bytes(db));
  EXPECT_FALSE(std::filesystem::exists(rollback + ".pending"));
}

TEST_F(Backup, NewerDatabaseIsNotCopied) {
  sqlite3_cli(db, "PRAGMA user_version=2;");
  auto result = backup_database(dir.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "服务数据库版本较新，拒绝降级");
  EXPECT_FALSE(std::filesystem::exists(rollback));
}

TEST_F(Backup, FailedCopyLeavesTheOlderCopyWhole) {
  // A sound version 1 database, so that opening it succeeds and the failure can come only from the
  // copying.
  ASSERT_TRUE(open_at(db));
  std::ofstream(rollback) << "older copy";
  // The temporary name is taken by a directory: the copy cannot be made.
  std::filesystem::create_directory(rollback + ".pending");
  auto result = backup_database(dir.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法备份服务数据库");
  // The new copy is made under the pending name first, so a failure there must neither remove nor
  // truncate the older file.
  EXPECT_EQ(file_bytes(rollback), "older copy");
}

TEST(BackupText, NamesTheRestartFailure) {
  // The argument is the reason the old service did not restart; it goes unchanged after the fixed
  // text and its colon.
  EXPECT_EQ(format_backup_failure("无法启动服务"), "备份失败，且旧服务无法恢复：无法启动服务");
}

}  // namespace
}  // namespace store
