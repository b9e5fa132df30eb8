// Loading, saving, revisions and the listing, with the database checked
// from outside where a row matters.

#include <gtest/gtest.h>

#include "fixture.h"

namespace store::testing {
namespace {

using test_support::sample_secrets;
using test_support::sample_target;
using test_support::sqlite3_cli;

// Saves go straight to save_record, without staging or approval, so a test can choose any revision
// for a row.
class RecordAccess : public StoreTest {
 protected:
  protocol::Profile profile(const std::string &id, std::uint64_t revision) {
    return protocol::Profile{sample_target(id), revision, kHostKey, false};
  }
  void save(const std::string &owner, const std::string &id, std::uint64_t revision,
            const std::string &password) {
    auto saved = store().save_record(owner, profile(id, revision), sample_secrets(password));
    ASSERT_TRUE(saved) << saved.error();
  }
  // Any load that succeeds gives "loaded", even one that finds no record, so a comparison with a
  // failure text cannot pass by accident.
  std::string load_error(const std::string &owner, const std::string &id) {
    auto loaded = store().load_record(owner, id);
    return loaded ? std::string("loaded") : loaded.error();
  }
};

TEST_F(RecordAccess, SaveThenLoadGivesTheSameRecord) {
  save(kAlice, session(1), 4, "first");
  // Saving under the same owner and id replaces the row: the outside reader below sees one row, at
  // revision 5.
  save(kAlice, session(1), 5, "second");
  auto loaded = store().load_record(kAlice, session(1));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->profile, profile(session(1), 5));
  EXPECT_EQ((*loaded)->secrets, sample_secrets("second"));
  EXPECT_EQ(sqlite3_cli(db, "SELECT owner,id,revision FROM records;"), kAlice + "|" + session(1) + "|5\n");
  // Sealed: the secret never stands in the file.
  EXPECT_EQ(sqlite3_cli(db, "SELECT count(*) FROM records WHERE instr(sealed, 'second') > 0;"), "0\n");
}

TEST_F(RecordAccess, AbsentSessionsAndTombstones) {
  // Two layers are checked: the load itself succeeds, and the optional inside it is empty. Absence
  // is not a failure.
  auto never = store().load_record(kAlice, session(1));
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
  EXPECT_EQ(*store().current_revision(kAlice, session(1)), 0u);
  save(kAlice, session(1), 3, "pw");
  // The tombstone takes the place of the live row at revision 4. Loading then looks the same as
  // for a session that never existed; only current_revision tells them apart, with 4 against 0.
  ASSERT_TRUE(write_tombstone_row(store().connection(), kAlice, session(1), 4));
  auto gone = store().load_record(kAlice, session(1));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(*store().current_revision(kAlice, session(1)), 4u);
}

TEST_F(RecordAccess, BlobMovedToAnotherRowIsRefused) {
  save(kAlice, session(1), 3, "pw");
  // The first INSERT copies the blob to another id, the second to another owner. The filter on
  // session(1) keeps the row just added out of the second copy.
  sqlite3_cli(db, "INSERT INTO records SELECT owner,'" + session(2) +
                      "',revision,sealed FROM records;"
                      "INSERT INTO records SELECT '" +
                      kBob + "',id,revision,sealed FROM records WHERE id='" + session(1) + "';");
  EXPECT_EQ(load_error(kAlice, session(2)), "服务凭据绑定校验失败");
  EXPECT_EQ(load_error(kBob, session(1)), "服务凭据绑定校验失败");
  // The blob was sealed for revision 3, so changing the column alone to 9 breaks the binding too.
  sqlite3_cli(db, "UPDATE records SET revision=9 WHERE owner='" + kAlice + "' AND id='" + session(1) + "';");
  EXPECT_EQ(load_error(kAlice, session(1)), "服务凭据绑定校验失败");
}

TEST_F(RecordAccess, UnreadableBlobs) {
  // These four bytes fail at unsealing, before anything is parsed, which gives a different error
  // from the record below that unseals well but cannot be read.
  sqlite3_cli(db, "INSERT INTO records VALUES('" + kAlice + "','" + session(1) + "',1,x'00112233');");
  EXPECT_EQ(load_error(kAlice, session(1)), "服务凭据加解密失败");
  // Sealed correctly, but the plaintext is not a record.
  test_support::MarkerProtector protector;
  const std::string junk = R"({"owner":"x"})";
  auto sealed = protector.seal(std::span(reinterpret_cast<const std::uint8_t *>(junk.data()), junk.size()));
  std::string hex;
  // High half of the byte first, then the low half: '{' is 0x7b and becomes "7b", as an SQL blob
  // literal needs.
  for (auto b : *sealed) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  sqlite3_cli(db, "INSERT INTO records VALUES('" + kAlice + "','" + session(2) + "',1,x'" + hex + "');");
  EXPECT_EQ(load_error(kAlice, session(2)), "服务凭据记录损坏");
}

TEST_F(RecordAccess, FailedSealCheckOrWriteLeavesThePreviousRow) {
  save(kAlice, session(1), 3, "old");
  auto protector = std::make_unique<test_support::MarkerProtector>();
  // reopen() takes over ownership, so this pointer is good only until the store is replaced.
  auto *raw = protector.get();
  reopen(std::move(protector));
  // A broken unseal makes the save fail, so save_record opens what it has just sealed before it
  // relies on it. The flag works once, and the second save below gets as far as the database.
  raw->corrupt_next_unseal = true;
  auto saved = store().save_record(kAlice, profile(session(1), 4), sample_secrets("new"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "凭据加密校验失败");
  // A write the database refuses.
  sqlite3_cli(db, "CREATE TRIGGER refuse BEFORE UPDATE ON records BEGIN SELECT RAISE(ABORT,'no'); END;");
  // The trigger fires on UPDATE alone, so this refusal also shows that saving over an existing row
  // updates it; a delete and insert would pass.
  saved = store().save_record(kAlice, profile(session(1), 4), sample_secrets("new"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "服务凭据数据库操作失败");
  auto loaded = store().load_record(kAlice, session(1));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->secrets, sample_secrets("old"));
  EXPECT_EQ((*loaded)->profile.revision, 3u);
}

TEST_F(RecordAccess, ListingIsOrderedSkipsTombstonesAndStopsAtDamage) {
  // Saved out of order on purpose. With session(4) buried and session(5) under another owner, the
  // listing must give 1, 2, 3.
  save(kAlice, session(3), 1, "c");
  save(kAlice, session(1), 1, "a");
  save(kAlice, session(2), 1, "b");
  save(kAlice, session(4), 1, "d");
  save(kBob, session(5), 1, "e");
  ASSERT_TRUE(write_tombstone_row(store().connection(), kAlice, session(4), 2));
  auto listed = list_profiles(kAlice);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*listed)[i].target.id, session(i + 1));
  // An owner without rows gets an empty list, not a failure.
  EXPECT_TRUE(list_profiles("S-1-5-21-9-9-9-9")->empty());

  // Session 1 is still sound and sorts first, yet the caller gets no partial list: one bad binding
  // fails all of it.
  sqlite3_cli(db, "UPDATE records SET revision=7 WHERE id='" + session(2) + "';");
  listed = list_profiles(kAlice);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "服务凭据绑定校验失败");
}

}  // namespace
}  // namespace store::testing
