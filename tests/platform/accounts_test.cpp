// SIDs, account names and the virtual service accounts of the account table.

#include "platform/accounts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "platform/errors.h"
#include "platform/root.h"
#include "support/system_root.h"
#include "support/test_users.h"

namespace {

using test_support::TemporarySystemRoot;

// Exercises SID text, the SIDs derived from service names, and the table that ties service names
// to uids. A service SID follows from the name alone, while turning it back into a uid or a name
// needs a live table entry. Tests that touch the table first build a temporary system root, whose
// "accounts" file holds it, so they must not share one. The later tests put that file under
// stress: competing processes, a damaged row, and the leavings of a killed writer.
TEST(SidTextTest, ParsesAndWritesCanonicalForms) {
  struct Case {
    const char *text;
    const char *canonical;  // nullptr: refused
  };
  // The limits are those of a binary SID: each sub-authority is 32 bits, so 4294967295 passes and
  // 4294967296 does not, and at most 15 are allowed, so the row with 16 is refused. The authority
  // has 48 bits. It may be given in hex and is written back in decimal when small (0x000000000005
  // becomes 5), but stays hex when it exceeds 32 bits.
  const Case cases[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"S-1-5-32-544", "S-1-5-32-544"},
      {"s-1-5-11", "S-1-5-11"},
      {"S-1-0x000000000005-18", "S-1-5-18"},
      {"S-1-0x1000000000FF-1", "S-1-0x1000000000FF-1"},
      {"S-1-5-21-1-2-3-4294967295", "S-1-5-21-1-2-3-4294967295"},
      {"S-1-5-21-1-2-3-4294967296", nullptr},
      {"S-1-5-", nullptr},
      {"S-2-5-18", nullptr},
      {"S-1--18", nullptr},
      {"S-1-5-+18", nullptr},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},
      {"X-1-5-18", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    platform::Sid sid;
    bool parsed = platform::string_to_sid(c.text, &sid);
    EXPECT_EQ(parsed, c.canonical != nullptr);
    // The expectation above does not stop the loop, so canonical is checked again here: a text
    // wrongly accepted would otherwise be compared with a null pointer.
    if (parsed && c.canonical) {
      EXPECT_EQ(platform::sid_to_string(sid), c.canonical);
    } else if (!parsed) {
      EXPECT_EQ(platform::get_last_error(), platform::ERROR_INVALID_SID);
    }
  }
}

// The result must equal the fixed TrustedInstaller SID in either spelling, so case has to be
// folded before the SID is derived. No root is set up because the table plays no part.
TEST(SidTextTest, VirtualAccountSidMatchesWindowsDerivation) {
  std::string sid;
  ASSERT_TRUE(platform::virtual_account_sid("TrustedInstaller", &sid));
  EXPECT_EQ(sid, platform::kSidTrustedInstaller);
  ASSERT_TRUE(platform::virtual_account_sid("trustedinstaller", &sid));
  EXPECT_EQ(sid, platform::kSidTrustedInstaller);
  // These bytes are not valid UTF-8, so there is no name to derive from.
  EXPECT_FALSE(platform::virtual_account_sid("\xff\xfe", &sid));
}

// Follows one account from allocation to release. The steps build on each other: the lookups in
// the middle need the entry to exist, and those after the release need it gone.
TEST(AccountTableTest, AllocatesReusesAndReleasesVirtualAccounts) {
  TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  platform::VirtualAccount broker;
  ASSERT_TRUE(platform::allocate_virtual_account("VarkoBroker", &broker));
  EXPECT_GE(broker.uid, platform::kVirtualUidFirst);
  EXPECT_LE(broker.uid, platform::kVirtualUidLast);
  EXPECT_EQ(broker.gid, broker.uid);

  platform::VirtualAccount again;
  // Asking again in another case returns the existing entry with the spelling first stored, not a
  // second account.
  ASSERT_TRUE(platform::allocate_virtual_account("varkobroker", &again));
  EXPECT_EQ(again.uid, broker.uid);
  EXPECT_EQ(again.service_name, "VarkoBroker");

  platform::VirtualAccount other;
  ASSERT_TRUE(platform::allocate_virtual_account("Other", &other));
  EXPECT_NE(other.uid, broker.uid);

  std::string sid;
  // The SID reached through the uid must be the one derived from the name, and must lead back to
  // the same uid. Permissions stored by uid could not be shown as SIDs and restored otherwise.
  ASSERT_TRUE(platform::sid_for_uid(broker.uid, &sid));
  std::string expected;
  ASSERT_TRUE(platform::virtual_account_sid("VarkoBroker", &expected));
  EXPECT_EQ(sid, expected);
  std::uint32_t uid = 0;
  ASSERT_TRUE(platform::uid_for_sid(sid, &uid));
  EXPECT_EQ(uid, broker.uid);

  std::string found_sid, domain;
  platform::SidNameUse use;
  ASSERT_TRUE(platform::lookup_account_name("NT SERVICE\\VarkoBroker", &found_sid, &domain, &use));
  EXPECT_EQ(found_sid, expected);
  EXPECT_EQ(domain, "NT SERVICE");
  std::string name;
  ASSERT_TRUE(platform::lookup_account_sid(expected, &name, &domain, &use));
  EXPECT_EQ(name, "VarkoBroker");

  // Release ignores case too. Afterwards neither name nor SID maps to anything, although the SID
  // can still be derived from the name.
  ASSERT_TRUE(platform::release_virtual_account("VARKOBROKER"));
  EXPECT_FALSE(platform::lookup_account_name("NT SERVICE\\VarkoBroker", &found_sid, &domain, &use));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_NONE_MAPPED);
  EXPECT_FALSE(platform::uid_for_sid(expected, &uid));

  // A backslash separates domain from account, as in NT SERVICE\VarkoBroker, so it cannot be part
  // of a service name.
  EXPECT_FALSE(platform::allocate_virtual_account("bad\\name", &other));
  EXPECT_FALSE(platform::allocate_virtual_account("", &other));
}

TEST(AccountLookupTest, MapsUsersAndWellKnownAccounts) {
  TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  test_support::TestUser user;
  ASSERT_TRUE(user.ok());
  platform::MachineIdentifier id;
  ASSERT_TRUE(platform::machine_identifier(&id));

  std::string sid;
  ASSERT_TRUE(platform::sid_for_uid(user.uid(), &sid));
  // An ordinary uid becomes the last number after the machine's own three: uid 1000 on a machine
  // 1-2-3 would be S-1-5-21-1-2-3-1000.
  EXPECT_EQ(sid, "S-1-5-21-" + std::to_string(id.a) + "-" + std::to_string(id.b) + "-" +
                     std::to_string(id.c) + "-" + std::to_string(user.uid()));
  std::string name, domain;
  platform::SidNameUse use;
  ASSERT_TRUE(platform::lookup_account_sid(sid, &name, &domain, &use));
  EXPECT_EQ(name, user.name());
  EXPECT_EQ(domain, platform::host_short_name());
  EXPECT_EQ(use, platform::SidNameUse::kUser);

  std::string by_name;
  ASSERT_TRUE(platform::lookup_account_name(platform::host_short_name() + "\\" + user.name(), &by_name,
                                            &domain, &use));
  EXPECT_EQ(by_name, sid);
  // The user exists, so only the foreign domain can cause this refusal.
  EXPECT_FALSE(platform::lookup_account_name("ELSEWHERE\\" + user.name(), &by_name, &domain, &use));

  // Uid 0 has no machine SID; it stands for the local system account.
  ASSERT_TRUE(platform::sid_for_uid(0, &sid));
  EXPECT_EQ(sid, "S-1-5-18");
  ASSERT_TRUE(platform::lookup_account_sid("S-1-5-32-544", &name, &domain, &use));
  EXPECT_EQ(domain + "\\" + name, "BUILTIN\\Administrators");
  ASSERT_TRUE(platform::lookup_account_name("nt authority\\system", &sid, &domain, &use));
  EXPECT_EQ(sid, "S-1-5-18");

  // Another machine's SID (other A-B-C) is nobody here.
  std::uint32_t uid = 0;
  EXPECT_FALSE(platform::uid_for_sid("S-1-5-21-1-2-3-" + std::to_string(user.uid()), &uid));
  EXPECT_FALSE(platform::lookup_account_sid("S-1-5-21-1-2-3-1000", &name, &domain, &use));
}

}  // namespace

namespace {

TEST(AccountTableTest, ConcurrentAllocationsGetDistinctAccounts) {
  TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  constexpr int kChildren = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    // The child reports through its exit status and leaves with _exit, so it never returns into
    // the test or runs the destructor of the root it shares with the parent.
    if (pid == 0) {
      platform::VirtualAccount account;
      ::_exit(platform::allocate_virtual_account("Service" + std::to_string(i), &account) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<platform::VirtualAccount> accounts;
  // Read only after every child has been reaped, so the table is final. Fewer than eight entries
  // would mean that one writer had overwritten another's.
  ASSERT_TRUE(platform::list_virtual_accounts(&accounts));
  ASSERT_EQ(accounts.size(), static_cast<std::size_t>(kChildren));
  // The set drops duplicates: two children given the same uid would leave 7 uids for 8 accounts.
  std::set<std::uint32_t> uids;
  for (const auto &account : accounts) uids.insert(account.uid);
  EXPECT_EQ(uids.size(), accounts.size());
}

TEST(AccountTableTest, DamagedTableIsNeverOverwritten) {
  TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  { std::ofstream(root.native("accounts")) << "61184\tVarkoBroker\ngarbage\n"; }
  platform::VirtualAccount account;
  // One bad row condemns the whole table. Going on with the good row alone would drop the other
  // when the table is rewritten.
  EXPECT_FALSE(platform::allocate_virtual_account("Other", &account));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_INVALID_DATA);
  std::ifstream in(root.native("accounts"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "61184\tVarkoBroker\ngarbage\n");
}

// A writer killed while it wrote the table leaves its temporary file; the
// next writer, which holds the table's lock, removes it.
TEST(AccountTableTest, TheNextWriterRemovesWhatAKilledOneLeft) {
  TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  const std::string left = root.native(".accounts.pending.new.4242");
  { std::ofstream(left) << "61184\tVarkoBroker\n"; }
  platform::VirtualAccount account;
  ASSERT_TRUE(platform::allocate_virtual_account("Other", &account));
  // A nonzero result means the leftover is gone; the lookup below shows that the new entry was
  // still saved.
  EXPECT_NE(::access(left.c_str(), F_OK), 0);
  EXPECT_TRUE(platform::find_virtual_account("Other", &account));
}

}  // namespace
