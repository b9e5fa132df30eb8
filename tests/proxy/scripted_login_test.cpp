// Login paths that a stock OpenSSH server does not offer on request, against
// a scripted libssh server.

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "common/race.h"
#include "proxy/authenticate.h"
#include "proxy/handshake.h"
#include "proxy/target_channel.h"
#include "support/scripted_ssh.h"
#include "support/sshd.h"

namespace proxy {
namespace {

using test_support::run_awaitable;
using test_support::ScriptedPrompt;
using test_support::ScriptedSshOptions;
using test_support::ScriptedSshServer;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// Logs in as alice and answers "" on success, else the error text. Handshake errors get a prefix
// so that they cannot pass for an authentication error a test expects.
std::string login(const ScriptedSshServer &server, bool use_key = false, std::string key = "",
                  std::string password = "pw") {
  TargetClientHandler handler{server.host_key(), std::make_shared<HostKeySlot>()};
  auto session = run_awaitable(
      handshake_target(platform::FileHandle(test_support::connect_loopback(server.port())), client_config(),
                       std::move(handler), std::chrono::steady_clock::now() + test_support::kPeerLimit));
  if (!session) return "handshake: " + session.error();
  protocol::Target target{"", "127.0.0.1", server.port(), "alice", use_key};
  // The first secret is the password, or the key's passphrase when use_key is set.
  protocol::Secrets secrets{common::SecretString(password), common::SecretString(key)};
  auto result = run_awaitable(authenticate_target(
      *session, target, secrets, std::chrono::steady_clock::now() + test_support::kPeerLimit));
  return result ? "" : result.error();
}

TEST(ScriptedLogin, AcceptedNoneSendsNoCredential) {
  ScriptedSshServer server({.accept_none = true});
  EXPECT_EQ(login(server), "");
  // This text cannot be decoded as a key, so success shows that the none request is tried before
  // the key matters.
  EXPECT_EQ(login(server, true, "not even a key"), "");
  // Two logins leave two pairs of events; a credential sent in either would appear between "none"
  // and "success".
  EXPECT_EQ(server.events(), (Events{"none", "success", "none", "success"}));
}

TEST(ScriptedLogin, MethodListChoosesPasswordOrKeyboardInteractive) {
  // Password wins when both methods are offered and is also tried when the list names neither.
  // Keyboard-interactive is chosen only when it is offered without password.
  struct Case {
    int methods;
    const char *expected_event;
  } cases[] = {
      {SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE, "password"},
      {SSH_AUTH_METHOD_INTERACTIVE, "answers 1: pw"},
      {SSH_AUTH_METHOD_PUBLICKEY, "password"},
      {0, "password"},
  };
  for (const auto &c : cases) {
    ScriptedSshServer server({.methods = c.methods, .rounds = {{{"Password: ", false}}}});
    (void)login(server);
    auto events = server.events();
    ASSERT_GE(events.size(), 2u) << c.methods;
    // The first event is the none request that opens each login, so the second shows the method
    // chosen. The login result is ignored because only that choice matters.
    EXPECT_EQ(events[1], c.expected_event) << c.methods;
  }
}

TEST(ScriptedLogin, KeyboardInteractivePromptRules) {
  // The echo flag decides the answer, not the wording: "Password again: " echoes and gets the user
  // name, while the prompt with no text does not echo and gets the password.
  const std::vector<ScriptedPrompt> eight = {
      {"Password: ", false}, {"User: ", true}, {"Password again: ", true},
      {"", false},           {"a", false},     {"b", true},
      {"c", false},          {"d", false}};
  auto nine = eight;
  // One prompt above the limit of eight; the whole round is refused and no answers are sent.
  nine.push_back({"e", false});
  // Each inner list of rounds is one request from the server. The password is given in the first
  // round only: a later round with a prompt ends the login with an error, while a later round
  // without prompts is answered with zero answers.
  struct Case {
    const char *what;
    std::vector<std::vector<ScriptedPrompt>> rounds;
    std::string error;
    Events answers;
  } cases[] = {
      {"eight prompts, answered by echo flag", {eight}, "", {"answers 8: pw|alice|alice|pw|pw|alice|pw|pw"}},
      {"nine prompts", {nine}, "认证提示过多", {}},
      {"no prompts", {{}}, "", {"answers 0:"}},
      {"a second factor",
       {{{"Password: ", false}}, {{"Code: ", false}}},
       "认证失败或需要多因素认证",
       {"answers 1: pw"}},
      {"an empty follow-up, as PAM sends",
       {{{"Password: ", false}}, {}},
       "",
       {"answers 1: pw", "answers 0:"}},
  };
  for (const auto &c : cases) {
    ScriptedSshServer server({.methods = SSH_AUTH_METHOD_INTERACTIVE, .rounds = c.rounds});
    EXPECT_EQ(login(server), c.error) << c.what;
    Events answers;
    for (const auto &event : server.events()) {
      // Other events, such as the none request and success, are dropped. An entry holds the number
      // of answers and then the answers joined by "|".
      if (event.starts_with("answers")) answers.push_back(event);
    }
    EXPECT_EQ(answers, c.answers) << c.what;
  }
}

TEST(ScriptedLogin, RsaSignatureHashFollowsServerSigAlgs) {
  support::TempDir dir;
  // The key has no passphrase, which is why the logins below pass an empty one. The output of
  // ssh-keygen is discarded so that made.output is only the key file.
  auto made = test_support::shell_command("ssh-keygen -q -t rsa -b 2048 -N '' -f " + dir.file("id") +
                                          " </dev/null >/dev/null && cat " + dir.file("id"));
  ASSERT_EQ(made.status, 0);
  // The server checks the signature against the algorithms it listed, so a
  // login proves the client chose one of them.
  for (const char *listed : {"rsa-sha2-512,rsa-sha2-256", "rsa-sha2-256", "ssh-rsa"}) {
    // The same RSA key serves all three passes; only the signature hash differs: SHA-512 or
    // SHA-256 for the rsa-sha2 names and SHA-1 for ssh-rsa.
    ScriptedSshServer server({.methods = SSH_AUTH_METHOD_PUBLICKEY, .public_key_types = listed});
    EXPECT_EQ(login(server, true, made.output, ""), "") << listed;
    EXPECT_EQ(server.events().back(), "success") << listed;
  }
}

TEST(ScriptedLogin, AChannelOpenWithoutAnswerIsBoundedByTheCaller) {
  ScriptedSshServer server({.accept_none = true, .stall_channel_open = true});
  support::AsyncRunner runner;
  TargetClientHandler handler{server.host_key(), std::make_shared<HostKeySlot>()};
  auto session = runner.run(
      handshake_target(platform::FileHandle(test_support::connect_loopback(server.port())), client_config(),
                       std::move(handler), std::chrono::steady_clock::now() + test_support::kPeerLimit));
  ASSERT_TRUE(session) << session.error();
  protocol::Target target{"", "127.0.0.1", server.port(), "alice", false};
  // Empty secrets are enough because the server accepts the none request.
  protocol::Secrets secrets;
  ASSERT_TRUE(runner.run(authenticate_target(*session, target, secrets,
                                             std::chrono::steady_clock::now() + test_support::kPeerLimit)));
  // The open call takes no deadline of its own, so with_deadline supplies the limit and gives an
  // empty result after 100ms.
  auto opened = runner.run(common::with_deadline(open_target_session_channel(*session), 100ms));
  EXPECT_FALSE(opened);
  // Proves that the request reached the server, so the failure above comes from the missing answer
  // and not from an open that was never sent.
  EXPECT_TRUE(server.wait_for_event("channel open", test_support::kPeerLimit));
  // The abandoned open left the session usable.
  EXPECT_TRUE(session->send_keepalive());
}

}  // namespace
}  // namespace proxy
