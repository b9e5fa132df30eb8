// Private keys and unsealed records leave nothing behind on the heap: every
// block the decoder or the sealing path frees is wiped first.

#include <gtest/gtest.h>

#include <string>

#include "freed_memory.h"
#include "keys/private_key.h"
#include "keys/wire.h"
#include "store/dpapi_protector.h"
#include "support/key_lab.h"
#include "support/system_root.h"
#include "support/test_users.h"

namespace protocol {
namespace {

using test_support::KeyLab;
using test_support::kPassphrase;

// The Ed25519 seed inside an unencrypted OpenSSH text: the bytes no freed
// block may hold.
common::SecretBuffer ed25519_seed(const common::SecretString &openssh) {
  // The decoded data opens with "openssh-key-v1" and a zero byte, 15 bytes in all; the
  // length-prefixed fields begin after them.
  auto der = keys::base64_decode(*keys::pem_body(openssh.view(), "OPENSSH PRIVATE KEY"));
  keys::WireReader in(keys::Bytes(*der).subspan(15));
  for (int i = 0; i < 3; ++i) in.string();  // cipher, kdf, kdf options
  in.u32();
  in.string();  // public key
  // The private section is itself one string with fields inside. It can be read directly only
  // because the key is not encrypted.
  keys::WireReader section(*in.string());
  section.u32();
  section.u32();
  section.string();  // key type
  section.string();  // public key
  auto secret = section.string();
  // An Ed25519 secret is the 32-byte seed followed by the public key, so only the first half is
  // taken.
  return common::SecretBuffer(secret->begin(), secret->begin() + 32);
}

TEST(Wiping, DecodedPrivateKeysAreWiped) {
  KeyLab lab;
  lab.base("ed25519");
  // The files made here and below are conversions of the same key, so one seed serves as the
  // marker for all of them.
  lab.run("cp ed25519 openssh_encrypted && ssh-keygen -q -p -a 2 -N \"$P\" -f openssh_encrypted");
  lab.run("puttygen ed25519 --ppk-param version=2 --new-passphrase pf -o v2.ppk");
  lab.run("puttygen ed25519 --ppk-param memory=64,passes=1 --new-passphrase pf -o v3.ppk");
  lab.run("puttygen ed25519 -o plain.ppk");
  auto reference = keys::decode_private_key(lab.read("ed25519"), "");
  ASSERT_TRUE(reference);
  const common::SecretBuffer seed = ed25519_seed(reference->openssh_private);
  // The marker is a view into seed, which has to outlive the loop. It matches the raw bytes, not
  // their base64 text.
  const std::string_view marker(reinterpret_cast<const char *>(seed.data()), seed.size());

  const std::pair<const char *, const char *> files[] = {
      {"ed25519", ""},         {"openssh_encrypted", kPassphrase},
      {"v2.ppk", kPassphrase}, {"v3.ppk", kPassphrase},
      {"plain.ppk", ""},       {"openssh_encrypted", "wrong passphrase"},
  };
  for (const auto &[file, passphrase] : files) {
    SCOPED_TRACE(file);
    const std::string text = lab.read(file);
    testing::watch_frees(marker);
    {
      // The inner scope destroys the key before the watch stops, so its own blocks are checked
      // too. With the wrong passphrase the failing path is checked instead.
      auto key = keys::decode_private_key(text, passphrase);
      EXPECT_EQ(key.has_value(), std::string_view(passphrase) != "wrong passphrase");
    }
    EXPECT_EQ(testing::stop_watching().blocks_with_marker, 0u);
  }
}

TEST(Wiping, UnsealedRecordsAreWiped) {
  test_support::TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  platform::MachineKeyLocation location;
  location.group = test_support::private_group_name("vkt-wipe-");
  struct GroupRemover {
    std::string name;
    ~GroupRemover() { test_support::remove_private_group(name); }
  } remover{location.group};
  // The remover is declared before the protector and so runs after it is destroyed, also when an
  // ASSERT leaves the test early.
  constexpr std::string_view kRecord = "RECORD-MARKER-0123456789 with its password";
  store::DpapiProtector protector(location);
  const std::vector<std::uint8_t> plain(kRecord.begin(), kRecord.end());
  // The plain copy is made before the watch and freed after it, so it never counts as a leftover.
  testing::watch_frees(kRecord.substr(0, 20));
  auto sealed = protector.seal(plain);
  ASSERT_TRUE(sealed);
  {
    auto opened = protector.unseal(*sealed);
    ASSERT_TRUE(opened);
  }
  EXPECT_EQ(testing::stop_watching().blocks_with_marker, 0u);
}

}  // namespace
}  // namespace protocol
