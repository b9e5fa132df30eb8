/*
 * Makes a private key in each listed format with ssh-keygen, openssl or puttygen and logs in to a
 * real sshd with it. The test decodes the key once itself to get the public half, which the server
 * must authorize before the login. The login then receives the original key text and passphrase,
 * so decoding is exercised again inside authenticate_target.
 */
#include <gtest/gtest.h>

#include "keys/private_key.h"
#include "proxy/authenticate.h"
#include "proxy/handshake.h"
#include "support/sshd.h"

namespace proxy {
namespace {

using test_support::run_awaitable;
using namespace std::chrono_literals;

// Contains spaces, so each shell use of it has to stay quoted.
constexpr char kPassphrase[] = "pass phrase 1";

// Each format the stored key may come in, made by the real tools, all
// protected by kPassphrase where the format allows it.
struct KeyFormat {
  const char *name;
  const char *make;  // /bin/sh in a scratch directory; writes the file "key"
};
const KeyFormat kFormats[] = {
    {"openssh_ed25519", "ssh-keygen -q -t ed25519 -N \"$P\" -f key"},
    {"openssh_ecdsa", "ssh-keygen -q -t ecdsa -N \"$P\" -f key"},
    {"pkcs8_rsa", "ssh-keygen -q -t rsa -b 2048 -m PKCS8 -N \"$P\" -f key"},
    {"pkcs8_ec",
     "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -aes-256-cbc -pass env:P -out key"},
    {"pkcs8_ed25519", "openssl genpkey -algorithm ed25519 -aes-256-cbc -pass env:P -out key"},
    {"pkcs1_rsa", "openssl genrsa -traditional -aes128 -passout env:P -out key 2048"},
    {"sec1_ec",
     "openssl ecparam -name prime256v1 -genkey -noout -out k0 && "
     "openssl ec -in k0 -aes256 -passout env:P -out key"},
    {"ppk2_ed25519", "puttygen -q -t ed25519 --ppk-param version=2 --new-passphrase pf -o key"},
    {"ppk3_rsa", "puttygen -q -t rsa -b 2048 --ppk-param memory=1024,passes=2 --new-passphrase pf -o key"},
};

std::string make_key(const support::TempDir &dir, const KeyFormat &format) {
  // The puttygen commands read the passphrase from this file; the others take it from the variable
  // P.
  dir.write("pf", kPassphrase);
  // The directory is shared by all formats, so old files are removed first; ssh-keygen would
  // otherwise ask before overwriting. Tool output is discarded so that the result holds only the
  // key text.
  auto made =
      test_support::shell_command("cd " + dir.path() + " && rm -f key k0 && P='" + kPassphrase +
                                  "' && export P && (" + format.make + ") >/dev/null 2>&1 && cat key");
  // ASSERT macros return without a value and cannot be used in a function that returns a string,
  // so a failed command is reported here and the function carries on.
  EXPECT_EQ(made.status, 0) << format.name;
  return made.output;
}

common::Status login_with_key(const test_support::Sshd &server, const std::string &user,
                              const std::string &key, const std::string &passphrase) {
  TargetClientHandler handler{server.host_key(), std::make_shared<HostKeySlot>()};
  auto session = run_awaitable(
      handshake_target(platform::FileHandle(test_support::connect_loopback(server.port())), client_config(),
                       std::move(handler), std::chrono::steady_clock::now() + test_support::kPeerLimit));
  if (!session) return std::move(session).take_error();
  // The final true selects key login. The first secret is then the passphrase for the key, and the
  // second is the key text itself.
  protocol::Target target{"", "127.0.0.1", server.port(), user, true};
  protocol::Secrets secrets{common::SecretString(passphrase), common::SecretString(key)};
  return run_awaitable(authenticate_target(*session, target, secrets,
                                           std::chrono::steady_clock::now() + test_support::kPeerLimit));
}

TEST(KeyLogin, EveryStoredKeyFormatLogsIn) {
  test_support::LoginUser user;
  test_support::Sshd server;
  support::TempDir scratch;
  for (const auto &format : kFormats) {
    std::string key = make_key(scratch, format);
    auto decoded = keys::decode_private_key(key, kPassphrase);
    ASSERT_TRUE(decoded) << format.name;
    // Must come before the login, as the server knows none of these keys beforehand.
    server.authorize(decoded->public_key);
    auto right = login_with_key(server, user.name(), key, kPassphrase);
    EXPECT_TRUE(right) << format.name << ": " << (right ? "" : right.error());
    // The server already accepts this key, so these refusals turn on the passphrase alone. A
    // missing and a wrong passphrase give the same text.
    for (const char *wrong : {"", "wrong"}) {
      auto refused = login_with_key(server, user.name(), key, wrong);
      ASSERT_FALSE(refused) << format.name;
      EXPECT_EQ(refused.error(), "私钥或口令无效") << format.name;
    }
  }
}

}  // namespace
}  // namespace proxy
