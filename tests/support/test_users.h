#pragma once
// Throw-away system users for tests that need real accounts (created with
// useradd, removed with userdel when the object goes), and children that run
// a piece of test code under any identity and report a text back. Needs root.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
// child that fails to take the identity or dies reports "child failed: ...".
std::string run_in_child(const ChildIdentity &identity, const std::function<std::string()> &body);

// Runs a shell-free command (argv[0] a path) and returns its exit status.
int run_command(const std::vector<std::string> &argv);

}  // namespace test_support
