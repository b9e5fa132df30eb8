// Tokens of real processes under real identities, as each process sees
// itself and as the other end of a Unix socket sees it.

#include "platform/token.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "platform/accounts.h"
#include "support/system_root.h"
#include "support/test_users.h"

namespace {

using test_support::ChildIdentity;
using test_support::TemporarySystemRoot;
using test_support::TestUser;

// Reports how a group stands in a token. Deny-only means that the group counts when access is
// denied but not when it is granted, which is different from being absent. The first entry with
// this SID decides.
std::string group_attributes(const std::vector<platform::TokenGroup> &groups, std::string_view sid) {
  for (const auto &group : groups) {
    if (group.sid == sid) {
      return (group.attributes & platform::SE_GROUP_USE_FOR_DENY_ONLY) ? "deny-only" : "enabled";
    }
  }
  return "absent";
}

// Everything the Windows view of a token says, in one comparable line.
std::string describe(const platform::Token &token) {
  std::string sid;
  bool elevated = false;
  std::uint32_t type = 0, session = 0;
  std::vector<platform::TokenGroup> groups;
  platform::Token linked;
  // Any failed query makes the whole line "unreadable". get_linked_token succeeds for a token
  // without a partner and leaves linked invalid, so having none is not treated as an error.
  if (!platform::get_token_user(token, &sid) || !platform::get_token_elevation(token, &elevated) ||
      !platform::get_token_elevation_type(token, &type) || !platform::get_token_session_id(token, &session) ||
      !platform::get_token_groups(token, &groups) || !platform::get_linked_token(token, &linked)) {
    return "unreadable";
  }
  // The SID and then the elevation word must stay in front: peer_and_self compares them as a
  // prefix. Session numbers other than 0 depend on the machine, so they are reduced to
  // "interactive".
  std::string text = sid + (elevated ? " elevated" : " normal") + " type=" + std::to_string(type) +
                     (session == 0 ? " session=0" : " session=interactive") +
                     " admins=" + group_attributes(groups, platform::kSidAdministrators) +
                     " service=" + group_attributes(groups, platform::kSidService) +
                     " users=" + group_attributes(groups, platform::kSidAuthenticatedUsers);
  if (!linked.valid()) return text + " linked=none";
  std::string linked_sid;
  bool linked_elevated = false;
  std::uint32_t linked_type = 0;
  if (!platform::get_token_user(linked, &linked_sid) ||
      !platform::get_token_elevation(linked, &linked_elevated) ||
      !platform::get_token_elevation_type(linked, &linked_type)) {
    return text + " linked=unreadable";
  }
  // The partner is cut down to SID, elevation and type, for example "/normal/3" after its SID.
  return text + " linked=" + linked_sid + (linked_elevated ? "/elevated" : "/normal") + "/" +
         std::to_string(linked_type);
}

// Describes the calling process, so it has to run inside the child once that has taken on the
// identity under test.
std::string describe_self() {
  platform::Token token;
  if (!platform::open_process_token(&token)) return "no token";
  return describe(token);
}

class TokenTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The service account is allocated here
  // and not in an initializer, so root_ is checked before it is used.
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(user_.ok());
    ASSERT_TRUE(admin_.ok());
    ASSERT_TRUE(platform::allocate_virtual_account("VarkoBroker", &service_));
  }

  // Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a
  // function that returns a string. On failure the caller gets whatever text holds, and the test
  // is already marked as failed.
  std::string sid(std::uint32_t uid) {
    std::string text;
    EXPECT_TRUE(platform::sid_for_uid(uid, &text));
    return text;
  }

  // What a server sees of a child that connects to it, and what the child
  // saw of itself.
  std::pair<std::string, std::string> peer_and_self(const ChildIdentity &identity) {
    // The listener is bound and listening before the child starts, so the child can connect even
    // if the server thread has not reached accept4 yet; the connection waits in the queue.
    const std::string path = root_.native("pipe/token-test");
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf keeps the path within sun_path and ends it with a null byte.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::chmod(path.c_str(), 0666);
    // Connecting to a Unix socket needs write permission on its file, which is why the mode above
    // is opened to children that run under other user ids.
    EXPECT_EQ(::listen(listener, 1), 0);
    // Written by the server thread and read here only after join, so it needs no lock. The initial
    // text remains if accept4 fails.
    std::string seen_by_server = "no connection";
    std::thread server([&] {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      platform::Token token;
      // The child is still blocked in its read at this point, so the process behind the socket is
      // alive while its token is examined.
      seen_by_server = platform::open_socket_peer_token(connection, &token) ? describe(token) : "unreadable";
      // The short read that names a caller must name the same user.
      std::string user;
      bool elevated = false;
      if (!platform::socket_peer_user(connection, &user, &elevated)) {
        // A mismatch is not asserted in the thread but added to the text, which then differs from
        // the expected line and fails the comparison in the test. rfind with position 0 only tests
        // whether the text starts with the given prefix.
        seen_by_server += " (peer user unreadable)";
      } else if (seen_by_server.rfind(user + (elevated ? " elevated " : " normal "), 0) != 0) {
        seen_by_server += " (peer user " + user + (elevated ? " elevated)" : " normal)");
      }
      ::close(connection);
    });
    std::string seen_by_self = test_support::run_in_child(identity, [&] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return std::string("no connect");
      // The server sends nothing; the read ends when it closes the connection. Without this wait
      // the child could exit before the server has looked at it.
      char byte;
      (void)::read(fd, &byte, 1);  // until the server has looked and closed
      ::close(fd);
      return describe_self();
    });
    // If the child did not connect, the server thread would stay in accept4 and the join below
    // would hang. Shutting the listener down makes accept4 fail, and the thread returns.
    if (seen_by_self.rfind("no connect", 0) == 0 || seen_by_self.rfind("child failed", 0) == 0) {
      ::shutdown(listener, SHUT_RDWR);
    }
    // The thread refers to listener and seen_by_server on this stack frame, so it must end before
    // the listener is closed and the function returns.
    server.join();
    ::close(listener);
    return {seen_by_server, seen_by_self};
  }

  // Members are built in this order and destroyed in reverse, so the root exists before the users
  // and outlives them.
  TemporarySystemRoot root_;
  TestUser user_;
  // Membership of sudo is what sets this user apart from user_: its unelevated token is expected
  // to list Administrators as deny-only instead of leaving it out.
  TestUser admin_{{"sudo"}};
  platform::VirtualAccount service_;
};

// Runs a child under each identity and expects the same line from both ends of the socket, so the
// server's view cannot drift from the process's own.
TEST_F(TokenTest, IdentitiesOfRealProcesses) {
  std::string service_sid;
  ASSERT_TRUE(platform::virtual_account_sid("VarkoBroker", &service_sid));
  struct Case {
    const char *name;
    ChildIdentity identity;
    std::string expected;
  };
  // Type 1 is a token without a partner, 2 the elevated half of a pair and 3 the limited half.
  // Root started from a user's login keeps that user's SID and is type 2, linked to a normal type
  // 3; root without a login is S-1-5-18 in session 0. The sid() calls run while the table is
  // built, before any child starts.
  const std::vector<Case> cases = {
      {"root without login uid",
       {platform::kUnsetId, std::nullopt, 0, {}},
       "S-1-5-18 elevated type=1 session=0 admins=enabled service=absent users=enabled linked=none"},
      {"root run by a logged-in user",
       {user_.uid(), std::nullopt, 0, {}},
       sid(user_.uid()) +
           " elevated type=2 session=interactive admins=enabled service=absent users=enabled linked=" +
           sid(user_.uid()) + "/normal/3"},
      {"ordinary user",
       {user_.uid(), user_.uid(), user_.gid(), user_.groups()},
       sid(user_.uid()) +
           " normal type=1 session=interactive admins=absent service=absent users=enabled linked=none"},
      {"administrator, not elevated",
       {admin_.uid(), admin_.uid(), admin_.gid(), admin_.groups()},
       sid(admin_.uid()) +
           " normal type=3 session=interactive admins=deny-only service=absent users=enabled linked=" +
           sid(admin_.uid()) + "/elevated/2"},
      {"service account",
       {std::nullopt, service_.uid, service_.gid, {service_.gid}},
       service_sid + " normal type=1 session=0 admins=absent service=enabled users=enabled linked=none"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto [peer, self] = peer_and_self(c.identity);
    EXPECT_EQ(self, c.expected);
    EXPECT_EQ(peer, c.expected);
  }
}

TEST_F(TokenTest, ExitedProcessHasNoToken) {
  pid_t pid = ::fork();
  // _exit ends the copy at once, without running destructors or exit handlers that belong to the
  // parent, such as the fixture's.
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  int status = 0;
  // Waiting also reaps the child; until then it would remain as a zombie that still holds its
  // process id.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  platform::Token token;
  EXPECT_FALSE(platform::open_process_token_for_pid(static_cast<std::uint32_t>(pid), &token));
  EXPECT_FALSE(token.valid());
  std::string sid;
  // A token that was not opened must fail its queries as well, so a caller that missed the first
  // error gets no identity from it.
  EXPECT_FALSE(platform::get_token_user(token, &sid));
}

}  // namespace
