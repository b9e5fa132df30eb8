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
    location_.group = "vkt-st-" + std::to_string(::getpid());
    reopen(std::make_unique<DpapiProtector>(location_));
  }
  void TearDown() override { test_support::run_command({"/usr/sbin/groupdel", location_.group}); }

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
  EXPECT_FALSE((*store().list_profiles(kAlice))[0].cleanupPending);

  // Another machine: its own key under another directory.
  platform::MachineKeyLocation elsewhere = location_;
  elsewhere.directory = dir.file("other-machine-keys");
  reopen(std::make_unique<DpapiProtector>(elsewhere));
  auto foreign = store().load_record(kAlice, session(1));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "服务凭据加解密失败");
  EXPECT_EQ(store().list_profiles(kAlice).error(), "服务凭据加解密失败");
}

}  // namespace
}  // namespace store::testing
