// The machine-key group that the service manager gives every service, on a
// machine of this test's own (private account files): made when the first
// service starts, shared by every system root, and the way each service
// reads its key. However the group comes and goes, a key directory, its key
// file and the service that reads them must end in the one group.

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "platform/account_tools.h"
#include "platform/dpapi.h"
#include "platform/errors.h"
#include "store/dpapi_protector.h"
#include "support/limits.h"
#include "support/private_accounts.h"
#include "support/run_program.h"
#include "support/system_root.h"
#include "support/test_users.h"

namespace store {
namespace {

gid_t gid_of(const std::string &group) {
  const struct group *entry = ::getgrnam(group.c_str());
  return entry == nullptr ? 0 : entry->gr_gid;
}

gid_t group_of(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_gid : 0;
}

class KeyGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(accounts_.ok());
    ASSERT_EQ(gid_of(kGroup), 0u) << "the private account files still name " << kGroup;
  }

  std::string keys(const std::string &name) const { return root_.native(name); }

  static constexpr char kGroup[] = "varko-machinekeys";
  test_support::TemporarySystemRoot root_;  // made first: see private_accounts.h
  test_support::PrivateAccountFiles accounts_;
};

// Services of several system roots that start together on a machine without
// the group all make it at once. The account tool writes its group over one
// that another made meanwhile, under a new id: a key directory given the
// first id then no longer opens to a service given the last.
TEST_F(KeyGroupTest, MakersStartingTogetherAllEndInTheOneGroup) {
  constexpr int kMakers = 4;
  // Every maker gets as far as adding the group before any of them adds it.
  ASSERT_TRUE(accounts_.lock());
  std::vector<pid_t> makers;
  for (int i = 0; i < kMakers; ++i) {
    const platform::MachineKeyLocation location{keys("keys-" + std::to_string(i)), kGroup};
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(platform::ensure_machine_key(location) ? 0 : 1);
    if (pid > 0) makers.push_back(pid);
  }
  EXPECT_TRUE(test_support::eventually([] { return test_support::processes_waiting_for_locks() >= kMakers; }))
      << test_support::processes_waiting_for_locks() << " waiting";
  accounts_.unlock();
  for (pid_t pid : makers) {
    const auto status = test_support::wait_for_child(pid);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  ASSERT_EQ(makers.size(), static_cast<std::size_t>(kMakers));

  const gid_t gid = gid_of(kGroup);
  ASSERT_NE(gid, 0u);
  for (int i = 0; i < kMakers; ++i) {
    const std::string dir = keys("keys-" + std::to_string(i));
    EXPECT_EQ(group_of(dir), gid) << dir;
    EXPECT_EQ(group_of(dir + "/machine.key"), gid) << dir;
  }
}

// Deleted by someone who thought it unused and made again by the next
// service start, the group has a new id; the key file, made under the old
// one, must follow it as its directory does, or that service and every
// later one are shut out of the key.
TEST_F(KeyGroupTest, KeyFileFollowsTheGroupMadeAgainUnderAnotherId) {
  const platform::MachineKeyLocation location{keys("keys"), kGroup};
  ASSERT_TRUE(platform::ensure_machine_key(location));
  const gid_t first = gid_of(kGroup);
  ASSERT_NE(first, 0u);
  gid_t other = first - 1;
  while (other > 0 && ::getgrgid(other) != nullptr) --other;
  ASSERT_GT(other, 0u);
  ASSERT_EQ(test_support::run_account_tool({"/usr/sbin/groupdel", kGroup}), 0);
  ASSERT_EQ(
      test_support::run_account_tool({"/usr/sbin/groupadd", "--system", "-g", std::to_string(other), kGroup}),
      0);

  // The next start: root makes sure of the key, then the service reads it
  // with the group it was given.
  ASSERT_TRUE(platform::ensure_machine_key(location));
  test_support::ChildIdentity service;
  service.uid = 65534;
  service.gid = 65534;
  service.groups = {65534, other};
  const std::string sealed = test_support::run_in_child(service, [&] {
    auto result = DpapiProtector(location).seal(std::vector<std::uint8_t>{'r', 'e', 'c'});
    return result ? std::string(result->begin(), result->end()) : result.error();
  });
  EXPECT_EQ(sealed.size(), 3u + 48u) << sealed;
  EXPECT_EQ(group_of(keys("keys")), other);
  EXPECT_EQ(group_of(keys("keys/machine.key")), other);
}

// Another program (a package install, another installation's tool) holds
// the group file's lock while the first service start makes the group. The
// account tool refuses such a lock at once; the group is made once the
// holder lets go.
TEST_F(KeyGroupTest, MadeOnceAnotherProgramLetsGoOfTheGroupFile) {
  ASSERT_TRUE(accounts_.hold_lock_file("group"));
  std::promise<std::string> refused;
  platform::AccountLockWait wait;
  wait.limit = test_support::kPeerLimit;
  wait.note_after = std::chrono::milliseconds(0);
  wait.note = [&](std::string_view said) { refused.set_value(std::string(said)); };
  // The group's id, or the maker's error.
  auto made = std::async(std::launch::async, [&] {
    gid_t gid = 0;
    const bool ok = platform::machine_key_group(&gid, kGroup, wait);
    return std::make_pair(gid, ok ? 0 : platform::get_last_error());
  });
  auto refusal = refused.get_future();
  // The holder lets go once the maker has been refused, not after a while.
  ASSERT_TRUE(test_support::eventually([&] {
    return refusal.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
           made.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  ASSERT_EQ(refusal.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "gave up at once: Windows error " << made.get().second;
  EXPECT_THAT(refusal.get(), ::testing::HasSubstr("/etc/group.lock"));
  accounts_.release_lock_file("group");
  const auto [gid, error] = made.get();
  EXPECT_EQ(error, 0u);
  EXPECT_NE(gid_of(kGroup), 0u);
  EXPECT_EQ(gid, gid_of(kGroup));
}

// What the maker is left with: a lock held past its limit fails as a lock,
// and a group the tool refuses for itself fails at once, held lock or not.
TEST_F(KeyGroupTest, LockHeldPastTheLimitOrAnotherRefusalFailsAsSuch) {
  struct Case {
    const char *what;
    std::string group;
    std::chrono::milliseconds limit;
    platform::ErrorCode error;
  } cases[] = {
      {"held past the limit", kGroup, std::chrono::milliseconds(300), platform::ERROR_LOCK_VIOLATION},
      {"a name the tool refuses", "vkt bad:name", test_support::kProgramLimit, platform::ERROR_NO_SUCH_GROUP},
  };
  ASSERT_TRUE(accounts_.hold_lock_file("group"));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int notes = 0;
    platform::AccountLockWait wait;
    wait.limit = c.limit;
    wait.note_after = std::chrono::milliseconds(0);
    wait.note = [&](std::string_view) { ++notes; };
    gid_t gid = 0;
    EXPECT_FALSE(platform::machine_key_group(&gid, c.group, wait));
    EXPECT_EQ(platform::get_last_error(), c.error);
    // Any other refusal is not waited on.
    if (c.error != platform::ERROR_LOCK_VIOLATION) {
      EXPECT_EQ(notes, 0);
    }
    EXPECT_EQ(gid_of(c.group), 0u);
  }
}

}  // namespace
}  // namespace store
