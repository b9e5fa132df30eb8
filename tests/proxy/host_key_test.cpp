/*
 * Runs handshakes against a real sshd on loopback and checks how the presented host key is
 * compared, recorded and turned into a fingerprint. The helper moves a TargetClientHandler into
 * handshake_target but keeps its own reference to the HostKeySlot, so a test sees both the session
 * result and the key that was presented, even after a refusal. Other tests use a listener that
 * stays silent, pass a certificate straight to check_server_key, or compare host_key_fingerprint
 * with the output of ssh-keygen.
 */
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "proxy/handshake.h"
#include "support/sshd.h"

namespace proxy {
namespace {

using test_support::run_awaitable;
using namespace std::chrono_literals;

// Compared as a whole string, so a change to the refusal wording in the handshake code has to be
// made here as well.
constexpr char kChanged[] =
    "服务器主机指纹已变化，连接已阻止。请在编辑终端窗口，点击『核对主机指纹』，重新核对指纹。";

// An unset recorded value means no key reached the slot, which is not the same as a recorded empty
// string.
struct Attempt {
  common::Result<TargetSession> session;
  std::optional<std::string> recorded;
};

Attempt handshake(std::uint16_t port, std::string expected,
                  std::chrono::milliseconds limit = test_support::kPeerLimit) {
  TargetClientHandler handler{std::move(expected), std::make_shared<HostKeySlot>()};
  // The slot pointer must be copied before the handler is moved into handshake_target below;
  // afterwards the handler may no longer hold it.
  auto slot = handler.presented_host_key;
  auto session = run_awaitable(handshake_target(platform::FileHandle(test_support::connect_loopback(port)),
                                                client_config(), std::move(handler),
                                                std::chrono::steady_clock::now() + limit));
  return {std::move(session), slot->copy()};
}

TEST(HostKeyCheck, OnlyTheExactTrustedTextConnects) {
  test_support::Sshd server;
  const std::string key = server.host_key();
  // The second server lives only for this statement. Its key is well formed but belongs to another
  // host.
  const std::string other = test_support::Sshd().host_key();
  // The comparison is exact: one added space, before or after the key, or a trailing comment turns
  // the right key into a refusal. An empty expectation is refused too and does not mean that any
  // key will do.
  struct Case {
    std::string expected;
    bool connects;
  } cases[] = {
      {key, true},    {key + " ", false}, {key + " root@host", false}, {" " + key, false},
      {other, false}, {"", false},        {"garbage", false},
  };
  for (const auto &c : cases) {
    auto attempt = handshake(server.port(), c.expected);
    EXPECT_EQ(attempt.session.has_value(), c.connects) << "[" << c.expected << "]";
    if (!c.connects) {
      EXPECT_EQ(attempt.session.error(), kChanged) << "[" << c.expected << "]";
    }
    // The presented key is recorded whether or not it is trusted.
    EXPECT_EQ(attempt.recorded, key);
  }
}

TEST(HostKeyCheck, RefusedKeyEndsBeforeAnyAuthenticationRequest) {
  test_support::Sshd server;
  auto attempt = handshake(server.port(), test_support::Sshd().host_key());
  ASSERT_FALSE(attempt.session);
  EXPECT_EQ(attempt.session.error(), kChanged);
  // Wait for the closing line before taking the log. Without it the checks for missing text could
  // pass merely because sshd had not written its output yet.
  ASSERT_TRUE(server.wait_for_log("Connection closed by", test_support::kPeerLimit)) << server.log();
  const std::string log = server.log();
  // Shows that key exchange got as far as NEWKEYS, so the missing userauth and service lines come
  // from the refused key and not from an earlier break.
  EXPECT_NE(log.find("SSH2_MSG_NEWKEYS received"), std::string::npos) << log;
  EXPECT_EQ(log.find("userauth"), std::string::npos) << log;
  EXPECT_EQ(log.find("service"), std::string::npos) << log;
}

TEST(HostKeyCheck, EachServerKeyTypeIsRenderedAsOpenSshText) {
  for (const char *type : {"ed25519", "ecdsa", "rsa"}) {
    test_support::SshdOptions options;
    // With a single host key type the server cannot negotiate another one, so each pass tests the
    // type it names.
    options.host_key_types = {type};
    test_support::Sshd server(options);
    auto attempt = handshake(server.port(), server.host_key(type));
    EXPECT_TRUE(attempt.session) << type << ": " << attempt.session.error();
    EXPECT_EQ(attempt.recorded, server.host_key(type)) << type;
  }
}

TEST(HostKeyCheck, SilentServerTimesOutAndRecordsNothing) {
  support::SilentListener silent;
  // The empty expected key plays no part, since no key ever arrives; the short limit only keeps
  // the test quick.
  auto attempt = handshake(silent.port(), "", 200ms);
  ASSERT_FALSE(attempt.session);
  EXPECT_EQ(attempt.session.error(), "服务器连接超时");
  EXPECT_FALSE(attempt.recorded);
}

TEST(HostKeyCheck, ProbeLearnsTheKeyWithoutLoggingIn) {
  test_support::Sshd server;
  auto key =
      run_awaitable(probe_host_key_on(platform::FileHandle(test_support::connect_loopback(server.port())),
                                      std::chrono::steady_clock::now() + test_support::kPeerLimit));
  EXPECT_EQ(key, server.host_key());
  support::SilentListener silent;
  // When the deadline passes without a key the probe gives an empty result.
  EXPECT_FALSE(
      run_awaitable(probe_host_key_on(platform::FileHandle(test_support::connect_loopback(silent.port())),
                                      std::chrono::steady_clock::now() + 100ms)));
}

TEST(HostKeyCheck, EveryOutcomeReleasesTheSocket) {
  test_support::Sshd server;
  support::SilentListener silent;
  // Counted after the servers have started, so their own descriptors are part of the baseline.
  // Each attempt below sits in its own block because its session must be destroyed before the
  // final count.
  const std::size_t before = test_support::open_descriptor_count();
  { auto accepted = handshake(server.port(), server.host_key()); }
  { auto refused = handshake(server.port(), ""); }
  { auto timed_out = handshake(silent.port(), "", 50ms); }
  {
    // Covers an explicit disconnect followed by the destructor on the same session.
    auto accepted = handshake(server.port(), server.host_key());
    ASSERT_TRUE(accepted.session);
    accepted.session->disconnect("bye");
  }
  EXPECT_EQ(test_support::open_descriptor_count(), before);
}

TEST(HostKeyCheck, HostCertificateIsRefusedAndNotRecorded) {
  support::TempDir dir;
  auto made = test_support::shell_command(
      "cd " + dir.path() +
      " && ssh-keygen -q -t ed25519 -N '' -f ca && ssh-keygen -q -t ed25519 -N '' "
      "-f host && ssh-keygen -q -s ca -I host -h host.pub && cat host-cert.pub");
  ASSERT_EQ(made.status, 0);
  ssh_key certificate = nullptr;
  ASSERT_EQ(ssh_pki_import_cert_file(dir.file("host-cert.pub").c_str(), &certificate), SSH_OK);
  auto slot = std::make_shared<HostKeySlot>();
  // Seeded so that clearing or overwriting the slot would show; with an empty slot, a cleared one
  // would look untouched.
  slot->replace("earlier");
  // Even a certificate whose text were trusted is refused.
  TargetClientHandler handler{made.output.substr(0, made.output.rfind(' ')), slot};
  // The trusted text was cut at its last space, which drops the key comment and leaves the type
  // and the blob.
  auto verdict = handler.check_server_key(certificate);
  ssh_key_free(certificate);
  // A refusal is a valid verdict holding false, not an error, so both levels are checked.
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(*verdict);
  EXPECT_EQ(slot->copy(), "earlier");
}

TEST(HostKeyFingerprint, MatchesSshKeygen) {
  test_support::Sshd server(test_support::SshdOptions{{"ed25519", "ecdsa", "rsa"}, {}, false});
  for (const char *type : {"ed25519", "ecdsa", "rsa"}) {
    auto keygen =
        test_support::shell_command("ssh-keygen -l -E sha256 -f " + server.host_key_file(type) + ".pub");
    ASSERT_EQ(keygen.status, 0);
    // "<bits> SHA256:<digest> <comment> (<TYPE>)"
    std::string expected = keygen.output.substr(keygen.output.find(' ') + 1);
    // For "256 SHA256:abc me@host (ED25519)" the first cut leaves "SHA256:abc me@host (ED25519)"
    // and this one "SHA256:abc".
    expected = expected.substr(0, expected.find(' '));
    std::string fingerprint = host_key_fingerprint(server.host_key(type));
    EXPECT_EQ(fingerprint, expected) << type;
    // A trailing comment is ignored here, although the trust comparison in the handshake refuses
    // it.
    EXPECT_EQ(host_key_fingerprint(server.host_key(type) + " a comment"), expected) << type;
  }
  // A SHA-256 digest has 32 bytes, which is 44 base64 characters with padding and 43 without the
  // final "=".
  EXPECT_EQ(host_key_fingerprint(server.host_key("ed25519")).size(), std::string("SHA256:").size() + 43);
}

TEST(HostKeyFingerprint, NonKeysGiveAnEmptyText) {
  test_support::Sshd server;
  std::string key = server.host_key();
  std::string blob = key.substr(key.find(' ') + 1);
  // The real blob is tried under an unknown type, under the wrong type, without a type and cut to
  // 20 characters. A good key with a newline added must fail as well.
  for (const std::string &text :
       std::vector<std::string>{"", "ssh-ed25519", "ssh-ed25519 ", "ssh-ed25519 !!!!", "ssh-unknown " + blob,
                                "ssh-rsa " + blob, blob, "ssh-ed25519 " + blob.substr(0, 20), key + "\n"}) {
    EXPECT_EQ(host_key_fingerprint(text), "") << text;
  }
}

}  // namespace
}  // namespace proxy
