/*
 * Logs in to an sshd the way the proxy does and judges the outcome by the returned status text, by
 * the server's own log, or by both. An attempt runs handshake and then authentication on one
 * TargetSession: login() drops that session and keeps only the status, while logged_in() hands it
 * back for the tests that open a channel or disconnect. The log matters because it shows which
 * method was really used, which the status cannot tell. One test needs no server and checks the
 * keyboard-interactive answers directly.
 */
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "proxy/authenticate.h"
#include "proxy/handshake.h"
#include "proxy/target_channel.h"
#include "support/sshd.h"

namespace proxy {
namespace {

using test_support::run_awaitable;
using namespace std::chrono_literals;

// Turns a limit into a deadline counted from the call, so the handshake and the authentication
// after it each get the full limit.
std::chrono::steady_clock::time_point in(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

// A failed handshake is recorded as a test failure and gives a default TargetSession, so callers
// must check valid() before relying on the result.
TargetSession handshake(const test_support::Sshd &server) {
  TargetClientHandler handler{server.host_key(), std::make_shared<HostKeySlot>()};
  auto session =
      run_awaitable(handshake_target(platform::FileHandle(test_support::connect_loopback(server.port())),
                                     client_config(), std::move(handler), in(test_support::kPeerLimit)));
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function with a
  // result cannot do.
  EXPECT_TRUE(session) << session.error();
  return session ? std::move(*session) : TargetSession();
}

// With `use_key` set, `password` carries the key's passphrase and `key` the private key text;
// otherwise `key` stays empty. The session ends with this call, so repeated logins in one test
// share nothing but the server.
common::Status login(const test_support::Sshd &server, std::string_view user, std::string_view password,
                     std::string_view key = "", bool use_key = false) {
  TargetSession session = handshake(server);
  if (!session.valid()) return common::fail("no session");
  protocol::Target target{"", "127.0.0.1", server.port(), std::string(user), use_key};
  protocol::Secrets secrets{common::SecretString(password), common::SecretString(key)};
  return run_awaitable(authenticate_target(session, target, secrets, in(test_support::kPeerLimit)));
}

// Password login only. The session is moved out only on success, so a refusal shows up in the
// caller as an invalid session.
TargetSession logged_in(const test_support::Sshd &server, const test_support::LoginUser &user) {
  TargetSession session = handshake(server);
  protocol::Target target{"", "127.0.0.1", server.port(), user.name(), false};
  protocol::Secrets secrets{common::SecretString(user.password()), common::SecretString()};
  auto login = run_awaitable(authenticate_target(session, target, secrets, in(test_support::kPeerLimit)));
  EXPECT_TRUE(login) << login.error();
  return login ? std::move(session) : TargetSession();
}

// Success becomes the empty string, so one EXPECT_EQ covers both outcomes and prints the actual
// error when it fails.
std::string error_of(const common::Status &status) { return status ? "" : status.error(); }

TEST(UpstreamLogin, PasswordRightAndWrong) {
  test_support::Sshd server;
  test_support::LoginUser user;
  EXPECT_EQ(error_of(login(server, user.name(), user.password())), "");
  EXPECT_TRUE(server.wait_for_log("userauth-request for user " + user.name(), test_support::kPeerLimit));
  EXPECT_EQ(error_of(login(server, user.name(), "wrong")), "认证被服务器拒绝");
  // An unknown user must give the same text as a wrong password.
  EXPECT_EQ(error_of(login(server, "vkt-no-such-user", user.password())), "认证被服务器拒绝");
}

TEST(UpstreamLogin, PartialSuccessIsARefusal) {
  test_support::LoginUser user;
  // The password is right, but the server wants a key as well.
  test_support::Sshd server({{"ed25519"}, {"AuthenticationMethods password,publickey"}, false});
  EXPECT_EQ(error_of(login(server, user.name(), user.password())), "认证被服务器拒绝");
  // Shows that the password itself was accepted, so the refusal above comes from the missing
  // second method and not from a bad password.
  EXPECT_TRUE(server.wait_for_log("Partial password for " + user.name(), test_support::kPeerLimit))
      << server.log();
}

TEST(UpstreamLogin, PasswordIsSentEvenWhenOnlyKeysAreListed) {
  test_support::LoginUser user;
  test_support::Sshd server({{"ed25519"}, {"AuthenticationMethods publickey"}, false});
  EXPECT_EQ(error_of(login(server, user.name(), user.password())), "认证被服务器拒绝");
  // The refusal alone would look the same had the password never been sent; only the log tells the
  // two apart.
  EXPECT_TRUE(server.wait_for_log("method password", test_support::kPeerLimit)) << server.log();
}

TEST(UpstreamLogin, KeyboardInteractiveThroughPam) {
  test_support::LoginUser user;
  // With password authentication off, the same password has to get in as the answer to a prompt.
  test_support::Sshd server({{"ed25519"}, {"PasswordAuthentication no"}, true});
  EXPECT_EQ(error_of(login(server, user.name(), user.password())), "");
  EXPECT_TRUE(server.wait_for_log("method keyboard-interactive", test_support::kPeerLimit)) << server.log();
  EXPECT_EQ(error_of(login(server, user.name(), "wrong")), "认证失败或需要多因素认证");
}

TEST(UpstreamLogin, KeyboardInteractiveSecondFactorIsRefused) {
  test_support::LoginUser user;
  // Naming the method twice makes sshd ask for a second round after the first succeeds. The right
  // password passes round one, and the login must still end as a failure.
  test_support::Sshd server(
      {{"ed25519"},
       {"PasswordAuthentication no", "AuthenticationMethods keyboard-interactive,keyboard-interactive"},
       true});
  EXPECT_EQ(error_of(login(server, user.name(), user.password())), "认证失败或需要多因素认证");
}

TEST(UpstreamLogin, KeyboardInteractiveAnswersFollowTheEchoFlag) {
  common::SecretString password("s3cret");
  // Only the echo flag decides: hidden prompts get the password, echoed ones the user name. The
  // third prompt asks for a password but echoes, so it gets "alice"; the last has no text but is
  // hidden, so it gets "s3cret".
  auto answers = keyboard_interactive_answers(
      {{"Password: ", false}, {"User name: ", true}, {"Password (echoed): ", true}, {"", false}}, "alice",
      password);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], "s3cret");
  EXPECT_EQ(answers[1], "alice");
  EXPECT_EQ(answers[2], "alice");
  EXPECT_EQ(answers[3], "s3cret");
  // A request without prompts is legal in the protocol and takes zero answers.
  EXPECT_TRUE(keyboard_interactive_answers({}, "alice", password).empty());
}

struct KeyFixture {
  std::string private_text;
  std::string public_line;
};

// The file name is built from type, passphrase and suffix, for example "id_rsa_p" for an RSA key
// with a passphrase. It must be new in `dir`: ssh-keygen asks before overwriting, and its input is
// /dev/null. The passphrase stands in single quotes for the shell, so it may hold spaces but no
// single quote.
KeyFixture make_key(const support::TempDir &dir, const std::string &type, const std::string &passphrase,
                    const std::string &suffix = "") {
  std::string file = dir.file("id_" + type + (passphrase.empty() ? "" : "_p") + suffix);
  auto made = test_support::shell_command("ssh-keygen -q -t " + type + " -N '" + passphrase + "' -C '' -f " +
                                          file + " </dev/null >/dev/null");
  EXPECT_EQ(made.status, 0);
  return {test_support::shell_command("cat " + file).output,
          test_support::shell_command("cat " + file + ".pub").output};
}

TEST(UpstreamLogin, PublicKeyOfEachType) {
  test_support::LoginUser user;
  test_support::Sshd server;
  support::TempDir keys;
  for (const char *type : {"ed25519", "ecdsa", "rsa"}) {
    for (const std::string passphrase : {"", "pass phrase"}) {
      auto key = make_key(keys, type, passphrase);
      server.authorize(key.public_line);
      EXPECT_EQ(error_of(login(server, user.name(), passphrase, key.private_text, true)), "") << type;
    }
  }
}

TEST(UpstreamLogin, PublicKeyFailures) {
  test_support::LoginUser user;
  test_support::Sshd server;
  support::TempDir keys;
  auto known = make_key(keys, "ed25519", "right");
  auto unknown = make_key(keys, "ed25519", "", "_unknown");
  server.authorize(known.public_line);
  // A missing passphrase, a wrong one and unreadable key text share one error, distinct from the
  // server's refusal of a usable key.
  EXPECT_EQ(error_of(login(server, user.name(), "", known.private_text, true)), "私钥或口令无效");
  EXPECT_EQ(error_of(login(server, user.name(), "wrong", known.private_text, true)), "私钥或口令无效");
  EXPECT_EQ(error_of(login(server, user.name(), "", "not a key", true)), "私钥或口令无效");
  // Never falls back to the password, even when it would have worked.
  EXPECT_EQ(error_of(login(server, user.name(), user.password(), unknown.private_text, true)),
            "认证被服务器拒绝");
  EXPECT_EQ(error_of(login(server, user.name(), "", unknown.private_text, true)), "认证被服务器拒绝");
  // Covers all five logins above, since they share this server's log.
  EXPECT_EQ(server.log().find("method password"), std::string::npos);
}

// OpenSSH 9.2 advertises every signature algorithm it knows in
// "server-sig-algs", whatever it accepts, so only the SHA-512 choice can be
// seen against it.
TEST(UpstreamLogin, RsaSignatureFollowsServerSigAlgs) {
  test_support::LoginUser user;
  support::TempDir keys;
  auto key = make_key(keys, "rsa", "");
  struct Case {
    const char *accepted;
    const char *expected;
  } cases[] = {
      {"rsa-sha2-256,rsa-sha2-512", "rsa-sha2-512"},
  };
  for (const auto &c : cases) {
    // The accepted algorithms are server configuration, so each case starts its own sshd.
    test_support::Sshd server(
        {{"ed25519"}, {std::string("PubkeyAcceptedAlgorithms ") + c.accepted, "LogLevel DEBUG2"}, false});
    server.authorize(key.public_line);
    EXPECT_EQ(error_of(login(server, user.name(), "", key.private_text, true)), "") << c.accepted;
    // The trailing space ends the algorithm name, so a longer name that merely starts with it does
    // not match.
    EXPECT_TRUE(server.wait_for_log(std::string("attempting public key ") + c.expected + " ",
                                    test_support::kPeerLimit))
        << c.accepted << "\n"
        << server.log();
  }
}

TEST(UpstreamLogin, SessionChannelOpensAfterLogin) {
  test_support::LoginUser user;
  test_support::Sshd server;
  TargetSession session = logged_in(server, user);
  ASSERT_TRUE(session.valid());
  auto channel = run_awaitable(open_target_session_channel(session));
  ASSERT_TRUE(channel) << channel.error();
  channel->reset();  // libssh frees the session's channels on disconnect
  session.disconnect("客户端已断开");
  EXPECT_TRUE(server.wait_for_log("Received disconnect from 127.0.0.1", test_support::kPeerLimit))
      << server.log();
}

TEST(UpstreamLogin, DisconnectReachesTheServerFromAnIdleSession) {
  test_support::LoginUser user;
  test_support::Sshd server;
  TargetSession session = logged_in(server, user);
  ASSERT_TRUE(session.valid());
  // Let libssh read whatever the server sent after the login, as an idle
  // relay would, so that nothing is left to wake the disconnect's poll.
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, session.native());
  // Waits at most 200 ms. The result is ignored because having nothing to read is a normal outcome
  // here.
  ssh_event_dopoll(event, 200);
  // The session must leave the event before the event is freed, as the disconnect below still uses
  // it.
  ssh_event_remove_session(event, session.native());
  ssh_event_free(event);
  session.disconnect("客户端已断开");
  EXPECT_TRUE(server.wait_for_log("Received disconnect from 127.0.0.1", test_support::kPeerLimit))
      << server.log();
}

}  // namespace
}  // namespace proxy
