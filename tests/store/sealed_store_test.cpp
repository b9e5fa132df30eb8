// The store end to end with the real machine-key sealing: records written,
// read back after a reopen, unreadable under another machine's key, and
// nothing of the plaintext in the database file.

#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.h"
#include "store/dpapi_protector.h"
#include "support/system_root.h"
#include "support/test_users.h"

namespace store::testing {
namespace {

using test_support::sample_secrets;
using test_support::sqlite3_cli;

class SealedStore : public StoreTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    location_.group = test_support::private_group_name("vkt-st-");
    reopen(std::make_unique<DpapiProtector>(location_));
  }
  void TearDown() override { test_support::remove_private_group(location_.group); }

  test_support::TemporarySystemRoot root_;
  platform::MachineKeyLocation location_;
};

TEST_F(SealedStore, RecordsSurviveAReopenAndStayUnreadableElsewhere) {
  import_session(kAlice, session(1), "machine-sealed password");
  EXPECT_EQ(sqlite3_cli(db, "SELECT hex(substr(sealed,1,4)) FROM records;"), "564B4450\n");  // "VKDP"
  EXPECT_EQ(sqlite3_cli(db,
                        "SELECT count(*) FROM records WHERE instr(sealed, 'machine-sealed') > 0 "
                        "OR instr(sealed, 'deploy') > 0;"),
            "0\n");

  reopen(std::make_unique<DpapiProtector>(location_));
  auto loaded = store().load_record(kAlice, session(1));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->secrets, sample_secrets("machine-sealed password"));
  ASSERT_TRUE(store().complete_cleanup(kAlice, session(1), 1));
  EXPECT_FALSE((*list_profiles(kAlice))[0].cleanupPending);

  // Another machine: its own key under another directory.
  platform::MachineKeyLocation elsewhere = location_;
  elsewhere.directory = dir.file("other-machine-keys");
  reopen(std::make_unique<DpapiProtector>(elsewhere));
  auto foreign = store().load_record(kAlice, session(1));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "服务凭据加解密失败");
  EXPECT_EQ(list_profiles(kAlice).error(), "服务凭据加解密失败");
}

// Neither a record damaged by one byte nor a lost machine key locks the
// owner out for good: the owner stages the deletion of what no longer
// opens, an administrator approves it, and the list works again; the
// session can then be configured anew under the new key.
TEST_F(SealedStore, UnreadableRecordsAreDeletedAndTheSessionConfiguredAgain) {
  import_session(kAlice, session(1), "first");
  import_session(kAlice, session(2), "second");
  test_support::damage_sealed_byte(db, session(1), 40);
  EXPECT_EQ(list_profiles(kAlice).error(), "服务凭据加解密失败");
  ASSERT_TRUE(store().approve(stage_ok(kAlice, protocol::Change::Delete{session(1)}), true, std::nullopt));
  auto listed = list_profiles(kAlice);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);

  // The machine key is lost; removing the record of its issue lets a new
  // one be made, under which the old records no longer open.
  ASSERT_EQ(::unlink(root_.native("keys/machine.key").c_str()), 0);
  reopen(std::make_unique<DpapiProtector>(location_));
  EXPECT_EQ(list_profiles(kAlice).error(), "服务凭据加解密失败") << "no key is made behind one's back";
  ASSERT_EQ(::unlink(root_.native("keys/machine.key.issued").c_str()), 0);
  EXPECT_EQ(list_profiles(kAlice).error(), "服务凭据加解密失败");
  ASSERT_TRUE(store().approve(stage_ok(kAlice, protocol::Change::Delete{session(2)}), true, std::nullopt));
  EXPECT_TRUE(list_profiles(kAlice)->empty());

  const auto again =
      stage_ok(kAlice, protocol::Change::Configure{test_support::sample_target(session(2)), true});
  probe(again);
  ASSERT_TRUE(store().approve(again, true, sample_secrets("entered again")));
  auto loaded = store().load_record(kAlice, session(2));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->secrets, sample_secrets("entered again"));
  EXPECT_EQ((*loaded)->profile.revision, 3u);
}

}  // namespace
}  // namespace store::testing
