#pragma once
// Throw-away system users for tests that need real accounts (created with
// useradd, removed with userdel when the object goes), and children that run
// a piece of test code under any identity and report a text back. Needs root.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/limits.h"

namespace test_support {

class TestUser {
 public:
  // A new user "vkt<random>" with its own group and, optionally, extra
  // supplementary groups such as "sudo". Reports a test failure and stays
  // invalid when useradd fails.
  explicit TestUser(const std::vector<std::string> &extra_groups = {});
  ~TestUser();
  TestUser(const TestUser &) = delete;
  TestUser &operator=(const TestUser &) = delete;

  bool ok() const { return ok_; }
  const std::string &name() const { return name_; }
  std::uint32_t uid() const { return uid_; }
  std::uint32_t gid() const { return gid_; }
  // Every gid the user's processes get (primary first).
  const std::vector<std::uint32_t> &groups() const { return groups_; }

 private:
  std::string name_;
  std::uint32_t uid_ = 0;
  std::uint32_t gid_ = 0;
  std::vector<std::uint32_t> groups_;
  bool ok_ = false;
};

// Waits until no process runs as the user any more (the session processes of a
// stopped sshd end on their own, a moment later), at most `limit`; false if
// some remain. An account still in use cannot be removed.
bool wait_until_unused(const std::string &user_name, std::chrono::milliseconds limit);

// How a child should present itself before it runs the test code.
struct ChildIdentity {
  // Written to /proc/self/loginuid first (root only), which also opens a new
  // audit session, as a login would; platform::kUnsetId (4294967295) clears
  // a login uid the test runner may have inherited.
  std::optional<std::uint32_t> login_uid;
  // Set last: groups, then all three gids, then all three uids.
  std::optional<std::uint32_t> uid;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;
};

// Forks, takes on `identity`, runs `body` and returns what it returned. A
// child that fails to take the identity or dies reports "child failed: ...";
// one still running after `limit` is killed and reports "child failed: timed
// out".
std::string run_in_child(const ChildIdentity &identity, const std::function<std::string()> &body,
                         std::chrono::milliseconds limit = kProgramLimit);

// Runs a shell-free command (argv[0] a path) and returns its exit status.
int run_command(const std::vector<std::string> &argv);

// The same for useradd, userdel, groupadd, groupdel and usermod, as the
// product runs them (platform::run_account_tool): they give up at once while
// another program holds the account files' lock (suites run in parallel),
// and are tried again while that lock stays taken, within the product's
// limit; a note on standard error says so after 3 s. -1 when the tool
// could not be started.
int run_account_tool(const std::vector<std::string> &argv);

// A name for a throw-away group of one test ("<prefix><random>"; a pid is
// not unique: every test program runs as the same pid of its own
// namespace), noted so that the run's end deletes the group should the
// test not get to it.
std::string private_group_name(const std::string &prefix);
// Deletes such a group (groupdel) and notes it gone.
void remove_private_group(const std::string &name);

}  // namespace test_support
