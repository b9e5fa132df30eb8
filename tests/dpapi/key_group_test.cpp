// The machine-key group that the service manager gives every service, on a
// machine of this test's own (private account files): made when the first
// service starts, shared by every system root, and the way each service
// reads its key. However the group comes and goes, a key directory, its key
// file and the service that reads them must end in the one group.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/dpapi.h"
#include "store/dpapi_protector.h"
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

}  // namespace
}  // namespace store
