/*
 * Pins down what the client offers a server and the limits it runs with. The first test completes
 * a real handshake with an sshd that logs at DEBUG2 and picks the client's lists out of that log
 * with proposed(); the second reads the configuration object directly.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "proxy/handshake.h"
#include "support/sshd.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;

// The line "debug2: <label>: <list> [preauth]" of the client's proposal as
// sshd logged it.
std::string proposed(const std::string &log, const std::string &label) {
  // sshd logs its own proposal under the same labels, so the search for a label starts only after
  // the heading of the client's. The bracketed texts returned on a miss show up in the failed
  // comparison.
  const std::size_t proposal = log.find("peer client KEXINIT proposal");
  if (proposal == std::string::npos) return "(no proposal logged)";
  const std::size_t at = log.find("debug2: " + label + ": ", proposal);
  if (at == std::string::npos) return "(no " + label + ")";
  // The 10 covers "debug2: " with eight characters and ": " with two.
  const std::size_t start = at + label.size() + 10;
  std::string line = log.substr(start, log.find('\n', start) - start);
  // Without the suffix find() gives npos, and substr() then keeps the whole line.
  return line.substr(0, line.find(" [preauth]"));
}

TEST(ClientConfig, TheServerSeesOurProposal) {
  test_support::Sshd server({{"ed25519"}, {"LogLevel DEBUG2"}, false});
  TargetClientHandler handler{server.host_key(), std::make_shared<HostKeySlot>()};
  auto session = test_support::run_awaitable(
      handshake_target(platform::FileHandle(test_support::connect_loopback(server.port())), client_config(),
                       std::move(handler), std::chrono::steady_clock::now() + test_support::kPeerLimit));
  ASSERT_TRUE(session) << session.error();
  const std::string log = server.log();
  // What libssh 0.10 implements of the configured lists, in their order,
  // with the extension-negotiation and strict-key-exchange markers.
  EXPECT_EQ(proposed(log, "KEX algorithms"),
            "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
            "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,"
            "ext-info-c,kex-strict-c-v00@openssh.com");
  EXPECT_EQ(
      proposed(log, "host key algorithms"),
      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,"
      "ssh-rsa");
  EXPECT_EQ(proposed(log, "ciphers ctos"),
            "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr");
  EXPECT_EQ(proposed(log, "MACs stoc"),
            "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256");
  EXPECT_EQ(proposed(log, "compression ctos"), "none");
  // The lists show only what was offered; this line shows that the first key exchange on the
  // client's list was also the one agreed on.
  EXPECT_NE(log.find("kex: algorithm: curve25519-sha256"), std::string::npos);
}

TEST(ClientConfig, FixedValues) {
  // The first instance stays alive to the end, so the second cannot reuse its address and look the
  // same.
  auto config = client_config();
  // This is 1024 * 1024 * 1024 bytes, or 1 GiB.
  EXPECT_EQ(config->rekey_bytes, 1073741824u);
  EXPECT_EQ(config->rekey_time, 3600s);
  EXPECT_EQ(config->keepalive_interval, 30s);
  EXPECT_EQ(config->keepalive_limit, 3u);
  EXPECT_EQ(config->channel_buffer, 32u);
  // A fresh instance each time: nothing is shared between attempts.
  EXPECT_NE(client_config().get(), config.get());
}

}  // namespace
}  // namespace proxy
