// Identities and token queries as the program asks them, from processes
// running under real identities.

#include "windows/token_identity.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/accounts.h"
#include "platform/token.h"
#include "support/system_root.h"
#include "support/test_users.h"

namespace {

using test_support::ChildIdentity;
using test_support::TemporarySystemRoot;
using test_support::TestUser;

// Shows a value or its error in one string. Callers must name T, as in text_of<bool>: it cannot be
// deduced from a plain function passed for the std::function parameter.
template <class T>
std::string text_of(const common::Result<T> &result, const std::function<std::string(const T &)> &show) {
  return result ? show(*result) : "error: " + result.error();
}

std::string show_bool(const bool &value) { return value ? "yes" : "no"; }
std::string show_number(const std::uint32_t &value) { return std::to_string(value); }

// What the caller checks of the installer and the service would learn.
std::string checks_of_self() {
  // Runs inside a child process with another identity, so failures become part of the returned
  // text, which the parent compares as a whole.
  platform::Token token;
  if (!platform::open_process_token(&token)) return "no token";
  auto identity = windows::process_identity();
  std::string text =
      identity ? identity->sid + (identity->elevated ? " elevated" : " normal") : identity.error();
  text += " admins=" + text_of<bool>(windows::token_has_group(token, "S-1-5-32-544"), show_bool);
  // The same group in lower case. All the cases expect "no", which fixes that SIDs are compared by
  // exact letter case.
  text += " lower=" + text_of<bool>(windows::token_has_group(token, "s-1-5-32-544"), show_bool);
  text += " type=" + text_of<std::uint32_t>(windows::token_elevation_type(token), show_number);
  // Without a linked token its error text ends the line; otherwise the linked token's own SID and
  // elevation follow.
  auto linked = windows::linked_token(token);
  if (!linked) return text + " linked=" + linked.error();
  auto linked_identity = windows::token_identity(*linked);
  return text + " linked=" +
         (linked_identity ? linked_identity->sid + (linked_identity->elevated ? "/elevated" : "/normal")
                          : linked_identity.error());
}

TEST(TokenIdentityTest, CallerChecks) {
  TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  TestUser user;
  // Membership of sudo is what makes this user count as an administrator in the cases below.
  TestUser admin({"sudo"});
  ASSERT_TRUE(user.ok() && admin.ok());
  platform::VirtualAccount service;
  // Must come before service_account_sid, which fails while the account does not exist, as the
  // next test shows.
  ASSERT_TRUE(platform::allocate_virtual_account("VarkoBroker", &service));
  auto service_sid = windows::service_account_sid();
  ASSERT_TRUE(service_sid) << service_sid.error();
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(service_sid->rfind("S-1-5-80-", 0), 0u);
  std::string user_sid, admin_sid;
  ASSERT_TRUE(platform::sid_for_uid(user.uid(), &user_sid));
  ASSERT_TRUE(platform::sid_for_uid(admin.uid(), &admin_sid));
  const std::string no_linked = "管理员关联的普通权限令牌不可用";

  struct Case {
    const char *name;
    ChildIdentity identity;
    std::string expected;
  };
  // The types are the Windows values: 1 default, 2 full, 3 limited. Types 2 and 3 are two halves
  // of one administrator: each links to the other with the same SID and the opposite elevation.
  // Type 1 has no counterpart, so those rows end in the error text. The limited administrator
  // still has the group although it is not elevated, so membership alone does not prove elevation.
  const std::vector<Case> cases = {
      {"service",
       {platform::kUnsetId, service.uid, service.gid, {service.gid}},
       *service_sid + " normal admins=no lower=no type=1 linked=" + no_linked},
      {"ordinary user",
       {user.uid(), user.uid(), user.gid(), user.groups()},
       user_sid + " normal admins=no lower=no type=1 linked=" + no_linked},
      {"limited administrator",
       {admin.uid(), admin.uid(), admin.gid(), admin.groups()},
       admin_sid + " normal admins=yes lower=no type=3 linked=" + admin_sid + "/elevated"},
      {"elevated administrator",
       {admin.uid(), std::nullopt, 0, {}},
       admin_sid + " elevated admins=yes lower=no type=2 linked=" + admin_sid + "/normal"},
      {"LocalSystem",
       {platform::kUnsetId, std::nullopt, 0, {}},
       "S-1-5-18 elevated admins=yes lower=no type=1 linked=" + no_linked},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test_support::run_in_child(c.identity, checks_of_self), c.expected);
  }
}

TEST(TokenIdentityTest, FailuresCarryTheWindowsCode) {
  TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  // A token that was never opened; the queries on it give 6, ERROR_INVALID_HANDLE.
  platform::Token null_token;
  auto identity = windows::token_identity(null_token);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error(), "无法查询令牌（Windows 错误 6）");
  auto session = windows::token_session_id(null_token);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "无法查询令牌（Windows 错误 6）");

  // Before the service exists, its account does not.
  auto sid = windows::service_account_sid();
  // 1332 is ERROR_NONE_MAPPED. This relies on the fresh root above, in which no account has been
  // allocated.
  ASSERT_FALSE(sid);
  EXPECT_EQ(sid.error(), "无法定位服务账号（Windows 错误 1332）");

  auto pipe = windows::pipe_client_identity(-1);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), "无法验证管道调用方（Windows 错误 6）");
}

TEST(TokenIdentityTest, PipeClientOfAConnectedPair) {
  TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  int fds[2];
  // This process holds both ends, so the client seen from fds[0] is the process itself and must
  // match process_identity.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto client = windows::pipe_client_identity(fds[0]);
  auto self = windows::process_identity();
  ::close(fds[0]);
  ::close(fds[1]);
  // Checked only after both descriptors are closed, so a failed assertion does not leave them
  // open.
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(client->sid, self->sid);
  EXPECT_EQ(client->elevated, self->elevated);
}

}  // namespace
