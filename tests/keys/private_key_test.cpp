#include "keys/private_key.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <string>

#include "support/key_lab.h"

namespace keys {
namespace {

using test_support::KeyLab;
using test_support::kPassphrase;
using test_support::public_key_fields;

// How each fixture is made and how its public key is learnt, both with the
// real tools; $N is the fixture's file name.
struct KeyCase {
  const char *name;
  const char *base;  // base key the recipe starts from, if any
  const char *make;
  bool encrypted;
  const char *expected_public;
};

void PrintTo(const KeyCase &c, std::ostream *out) { *out << c.name; }

constexpr char kFromSshKeygen[] = "ssh-keygen -y -P \"$P\" -f $N";
constexpr char kFromPuttygen[] = "puttygen -O public-openssh $N --old-passphrase pf -o $N.pub && cat $N.pub";
// ssh-keygen reads no PKCS#8 Ed25519: the public key comes from OpenSSL's
// DER form (its last 32 bytes) wrapped as SSH writes it.
constexpr char kFromOpensslEd25519[] =
    "printf 'ssh-ed25519 '; { printf '\\000\\000\\000\\013ssh-ed25519\\000\\000\\000\\040'; "
    "openssl pkey -in $N -passin env:P -pubout -outform DER | tail -c 32; } | base64 -w0";

const KeyCase kCases[] = {
    // OpenSSH's own format, as ssh-keygen writes it.
    {"openssh_ed25519", "ed25519", "cp ed25519 $N", false, kFromSshKeygen},
    {"openssh_rsa", "rsa", "cp rsa $N", false, kFromSshKeygen},
    {"openssh_ecdsa256", "ecdsa256", "cp ecdsa256 $N", false, kFromSshKeygen},
    {"openssh_ecdsa384", "ecdsa384", "cp ecdsa384 $N", false, kFromSshKeygen},
    {"openssh_ecdsa521", "ecdsa521", "cp ecdsa521 $N", false, kFromSshKeygen},
    {"openssh_ed25519_aes256ctr", "ed25519", "cp ed25519 $N && ssh-keygen -q -p -N \"$P\" -f $N", true,
     kFromSshKeygen},
    {"openssh_rsa_aes256ctr", "rsa", "cp rsa $N && ssh-keygen -q -p -N \"$P\" -f $N", true, kFromSshKeygen},
    {"openssh_ecdsa521_aes256ctr", "ecdsa521", "cp ecdsa521 $N && ssh-keygen -q -p -N \"$P\" -f $N", true,
     kFromSshKeygen},
    {"openssh_ecdsa256_aes128ctr", "ecdsa256",
     "cp ecdsa256 $N && ssh-keygen -q -p -a 2 -Z aes128-ctr -N \"$P\" -f $N", true, kFromSshKeygen},
    {"openssh_ed25519_aes192ctr", "ed25519",
     "cp ed25519 $N && ssh-keygen -q -p -a 2 -Z aes192-ctr -N \"$P\" -f $N", true, kFromSshKeygen},
    {"openssh_ed25519_aes128cbc", "ed25519",
     "cp ed25519 $N && ssh-keygen -q -p -a 2 -Z aes128-cbc -N \"$P\" -f $N", true, kFromSshKeygen},
    {"openssh_rsa_aes256cbc", "rsa", "cp rsa $N && ssh-keygen -q -p -a 2 -Z aes256-cbc -N \"$P\" -f $N", true,
     kFromSshKeygen},
    {"openssh_ed25519_3des", "ed25519", "cp ed25519 $N && ssh-keygen -q -p -a 2 -Z 3des-cbc -N \"$P\" -f $N",
     true, kFromSshKeygen},
    {"openssh_ed25519_aes256gcm", "ed25519",
     "cp ed25519 $N && ssh-keygen -q -p -a 2 -Z aes256-gcm@openssh.com -N \"$P\" -f $N", true,
     kFromSshKeygen},
    {"openssh_ecdsa384_aes128gcm", "ecdsa384",
     "cp ecdsa384 $N && ssh-keygen -q -p -a 2 -Z aes128-gcm@openssh.com -N \"$P\" -f $N", true,
     kFromSshKeygen},
    {"openssh_ed25519_chacha", "ed25519",
     "cp ed25519 $N && ssh-keygen -q -p -a 2 -Z chacha20-poly1305@openssh.com -N \"$P\" -f $N", true,
     kFromSshKeygen},
    // PKCS#8 as ssh-keygen writes it.
    {"sshkeygen_pkcs8_rsa", "rsa",
     "cp rsa $N && ssh-keygen -q -p -m PKCS8 -N '' -f $N && grep -q 'BEGIN PRIVATE' $N", false,
     kFromSshKeygen},
    {"sshkeygen_pkcs8_rsa_encrypted", "rsa",
     "cp rsa $N && ssh-keygen -q -p -m PKCS8 -N \"$P\" -f $N && grep -q 'BEGIN ENCRYPTED' $N", true,
     kFromSshKeygen},
    {"sshkeygen_pkcs8_ecdsa256_encrypted", "ecdsa256",
     "cp ecdsa256 $N && ssh-keygen -q -p -m PKCS8 -N \"$P\" -f $N", true, kFromSshKeygen},
    // PKCS#1 RSA, plain and with the legacy DEK-Info encryption.
    {"pkcs1_rsa", "rsa", "cp rsa.pem $N && grep -q 'BEGIN RSA PRIVATE' $N", false, kFromSshKeygen},
    {"pkcs1_rsa_aes128", "rsa",
     "openssl rsa -in rsa.pem -traditional -aes128 -passout env:P -out $N && grep -q 'AES-128-CBC' $N", true,
     kFromSshKeygen},
    {"pkcs1_rsa_aes256", "rsa",
     "openssl rsa -in rsa.pem -traditional -aes256 -passout env:P -out $N && grep -q 'AES-256-CBC' $N", true,
     kFromSshKeygen},
    {"pkcs1_rsa_des3", "rsa",
     "openssl rsa -in rsa.pem -traditional -des3 -passout env:P -out $N && grep -q 'DES-EDE3-CBC' $N", true,
     kFromSshKeygen},
    // SEC1 EC keys.
    {"sec1_ecdsa256", "ecdsa256", "cp ecdsa256.pem $N && grep -q 'BEGIN EC PRIVATE' $N", false,
     kFromSshKeygen},
    {"sec1_ecdsa384_openssl", "", "openssl ecparam -name secp384r1 -genkey -noout -out $N", false,
     kFromSshKeygen},
    {"sec1_ecdsa521_aes128", "ecdsa521",
     "openssl ec -in ecdsa521.pem -aes128 -passout env:P -out $N && grep -q 'AES-128-CBC' $N", true,
     kFromSshKeygen},
    // PKCS#8 as openssl writes it.
    {"pkcs8_rsa", "rsa", "openssl pkcs8 -topk8 -nocrypt -in rsa.pem -out $N", false, kFromSshKeygen},
    {"pkcs8_rsa_aes256", "rsa", "openssl pkcs8 -topk8 -v2 aes-256-cbc -in rsa.pem -passout env:P -out $N",
     true, kFromSshKeygen},
    {"pkcs8_ecdsa384", "ecdsa384", "openssl pkcs8 -topk8 -nocrypt -in ecdsa384.pem -out $N", false,
     kFromSshKeygen},
    {"pkcs8_ecdsa521_aes128", "ecdsa521",
     "openssl pkcs8 -topk8 -v2 aes-128-cbc -in ecdsa521.pem -passout env:P -out $N", true, kFromSshKeygen},
    {"pkcs8_rsa_scrypt", "rsa", "openssl pkcs8 -topk8 -scrypt -in rsa.pem -passout env:P -out $N", true,
     kFromSshKeygen},
    {"pkcs8_ecdsa256_pbe_sha1_3des", "ecdsa256",
     "openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES -in ecdsa256.pem -passout env:P -out $N", true, kFromSshKeygen},
    {"pkcs8_ed25519", "", "openssl genpkey -algorithm ed25519 -out $N", false, kFromOpensslEd25519},
    {"pkcs8_ed25519_aes256", "", "openssl genpkey -algorithm ed25519 -aes-256-cbc -pass env:P -out $N", true,
     kFromOpensslEd25519},
    // PuTTY key files, version 2 (SHA-1) and 3 (Argon2).
    {"ppk2_rsa", "rsa", "puttygen rsa --ppk-param version=2 -o $N", false, kFromPuttygen},
    {"ppk2_ecdsa256", "ecdsa256", "puttygen ecdsa256 --ppk-param version=2 -o $N", false, kFromPuttygen},
    {"ppk2_ed25519_encrypted", "ed25519", "puttygen ed25519 --ppk-param version=2 --new-passphrase pf -o $N",
     true, kFromPuttygen},
    {"ppk2_rsa_encrypted", "rsa", "puttygen rsa --ppk-param version=2 --new-passphrase pf -o $N", true,
     kFromPuttygen},
    {"ppk3_ed25519", "ed25519", "puttygen ed25519 -o $N", false, kFromPuttygen},
    {"ppk3_ecdsa384", "ecdsa384", "puttygen ecdsa384 -o $N", false, kFromPuttygen},
    {"ppk3_ed25519_argon2id", "ed25519", "puttygen ed25519 --new-passphrase pf -o $N && grep -q Argon2id $N",
     true, kFromPuttygen},
    {"ppk3_rsa_argon2id", "rsa", "puttygen rsa --ppk-param memory=1024,passes=2 --new-passphrase pf -o $N",
     true, kFromPuttygen},
    {"ppk3_ecdsa521_argon2i", "ecdsa521",
     "puttygen ecdsa521 --ppk-param kdf=argon2i,memory=1024,passes=2 --new-passphrase pf -o $N", true,
     kFromPuttygen},
    {"ppk3_ecdsa256_argon2d", "ecdsa256",
     "puttygen ecdsa256 --ppk-param kdf=argon2d,memory=2048,passes=1,parallelism=2 --new-passphrase pf -o $N",
     true, kFromPuttygen},
};

class PrivateKeyFormats : public ::testing::TestWithParam<KeyCase> {
 protected:
  void SetUp() override {
    const KeyCase &c = GetParam();
    if (*c.base != '\0') lab_.base(c.base);
    const std::string with_name = std::string("N=") + c.name + " && ";
    lab_.run(with_name + c.make);
    text_ = lab_.read(c.name);
    expected_ = public_key_fields(lab_.run(with_name + c.expected_public));
  }

  KeyLab lab_;
  std::string text_;
  std::string expected_;
};

TEST_P(PrivateKeyFormats, DecodesWithTheRightPassphraseOnly) {
  const bool encrypted = GetParam().encrypted;
  // Texts pasted from the Windows clipboard end their lines with CR LF.
  std::string crlf;
  for (char c : text_) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Attempt {
    const char *label;
    const std::string &text;
    std::string passphrase;
    bool decodes;
  };
  const Attempt attempts[] = {
      {"right", text_, encrypted ? kPassphrase : "", true},
      {"right, CR LF", crlf, encrypted ? kPassphrase : "", true},
      {"wrong", text_, "not the passphrase", !encrypted},
      {"empty", text_, "", !encrypted},
  };
  for (const Attempt &a : attempts) {
    SCOPED_TRACE(a.label);
    auto key = decode_private_key(a.text, a.passphrase);
    ASSERT_EQ(key.has_value(), a.decodes) << (key ? "" : key.error());
    if (!key) {
      EXPECT_EQ(key.error(), kPrivateKeyInvalid);
      continue;
    }
    EXPECT_EQ(key->public_key, expected_);
    EXPECT_EQ(key->algorithm, expected_.substr(0, expected_.find(' ')));
    EXPECT_TRUE(key->openssh_private.view().starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  }
}

// What the SSH login relies on: libssh imports the produced text with an
// empty passphrase, and ssh-keygen signs with it verifiably for the
// original public key.
TEST_P(PrivateKeyFormats, ProducedKeyImportsAndSigns) {
  auto key = decode_private_key(text_, GetParam().encrypted ? kPassphrase : "");
  ASSERT_TRUE(key) << key.error();

  ssh_key imported = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_base64(key->openssh_private.c_str(), "", nullptr, nullptr, &imported),
            SSH_OK);
  char *base64 = nullptr;
  ASSERT_EQ(ssh_pki_export_pubkey_base64(imported, &base64), SSH_OK);
  EXPECT_EQ(std::string(ssh_key_type_to_char(ssh_key_type(imported))) + " " + base64, expected_);
  ssh_string_free_char(base64);
  ssh_key_free(imported);

  lab_.write("produced", std::string(key->openssh_private.view()));
  lab_.write("message", "the message that gets signed\n");
  lab_.write("allowed", "lab " + expected_ + "\n");
  EXPECT_EQ(public_key_fields(lab_.run("ssh-keygen -y -f produced")), expected_);
  lab_.run("rm -f message.sig && ssh-keygen -q -Y sign -f produced -n varko message");
  EXPECT_NO_THROW(lab_.run("ssh-keygen -Y verify -f allowed -I lab -n varko -s message.sig < message"));
}

// Damaged texts are refused, or at worst still give the very same key (a
// flipped bit in a comment or in padding that no check covers). A plain
// PKCS#8 Ed25519 key is the one form with no redundancy at all: any 32 bytes
// are a valid seed, so a damaged one may well be another valid key.
TEST_P(PrivateKeyFormats, DamagedTextIsRefusedOrUnchanged) {
  const std::string passphrase = GetParam().encrypted ? kPassphrase : "";
  const bool self_checking = std::string_view(GetParam().name) != "pkcs8_ed25519";
  const std::size_t middle = text_.size() / 2;
  std::string flipped = text_;
  flipped[middle] = flipped[middle] == 'A' ? 'B' : 'A';
  std::string early = text_;
  early[text_.find('\n') + 5] ^= 0x01;
  std::string line_removed = text_;
  const std::size_t line = text_.find('\n', middle);
  line_removed.erase(line, text_.find('\n', line + 1) - line);
  const std::pair<const char *, std::string> damaged[] = {
      {"first half", text_.substr(0, middle)},
      {"last line cut", text_.substr(0, text_.rfind('\n', text_.size() - 2))},
      {"character flipped", flipped},
      {"early character flipped", early},
      {"line removed", line_removed},
  };
  for (const auto &[label, text] : damaged) {
    SCOPED_TRACE(label);
    auto key = decode_private_key(text, passphrase);
    if (key && self_checking) {
      EXPECT_EQ(key->public_key, expected_);
    } else if (!key) {
      EXPECT_EQ(key.error(), kPrivateKeyInvalid);
    }
  }
  EXPECT_FALSE(decode_private_key(text_.substr(0, middle), passphrase));
}

INSTANTIATE_TEST_SUITE_P(Tools, PrivateKeyFormats, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PrivateKeyDecoder, RefusesTextsThatAreNoSupportedPrivateKey) {
  KeyLab lab;
  lab.base("ed25519");
  lab.run("ssh-keygen -q -t dsa -N '' -f dsa");
  lab.run("openssl genpkey -algorithm ed448 -out ed448");
  lab.run("openssl genpkey -algorithm x25519 -out x25519");
  lab.run("openssl genpkey -algorithm rsa-pss -pkeyopt rsa_keygen_bits:1024 -out pss");
  lab.run("openssl ecparam -name secp256k1 -genkey -noout -out k1");
  lab.run("openssl req -x509 -newkey ed25519 -nodes -keyout cert.key -subj /CN=x -out cert.pem");
  lab.run(
      "puttygen ed25519 --ppk-param memory=64,passes=1 --new-passphrase pf -o salted.ppk && "
      "sed 's/^Argon2-Salt: .*/Argon2-Salt: /' salted.ppk > no_salt.ppk && grep -q '^Argon2-Salt: $' "
      "no_salt.ppk");
  const std::pair<const char *, std::string> texts[] = {
      {"empty", ""},
      {"words", "not a key at all"},
      {"public key", lab.read("ed25519.pub")},
      {"DSA", lab.read("dsa")},
      {"Ed448", lab.read("ed448")},
      {"X25519", lab.read("x25519")},
      {"RSA-PSS", lab.read("pss")},
      {"secp256k1", lab.read("k1")},
      {"certificate", lab.read("cert.pem")},
      {"armour only", "-----BEGIN OPENSSH PRIVATE KEY-----\n-----END OPENSSH PRIVATE KEY-----\n"},
      {"PuTTY header only", "PuTTY-User-Key-File-3: ssh-ed25519\n"},
      {"PuTTY file with an empty salt", lab.read("no_salt.ppk")},
  };
  for (const auto &[label, text] : texts) {
    SCOPED_TRACE(label);
    auto key = decode_private_key(text, "");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), kPrivateKeyInvalid);
  }
}

TEST(PrivateKeyDecoder, AcceptsBomAndLeadingBlankLines) {
  KeyLab lab;
  lab.base("ed25519");
  const std::string expected = public_key_fields(lab.read("ed25519.pub"));
  for (const char *prefix : {"\xEF\xBB\xBF", "\r\n\n  "}) {
    auto key = decode_private_key(prefix + lab.read("ed25519"), "");
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->public_key, expected);
  }
}

// Work that an untrusted file asks for is bounded: the limits refuse it
// before any of it is done.
TEST(PrivateKeyDecoder, RefusesWorkBeyondTheLimits) {
  KeyLab lab;
  lab.base("ed25519");
  lab.base("rsa");
  lab.run("cp ed25519 bcrypt64 && ssh-keygen -q -p -a 64 -N \"$P\" -f bcrypt64");
  lab.run("puttygen ed25519 --ppk-param memory=8192,passes=2 --new-passphrase pf -o argon8m.ppk");
  lab.run("puttygen ed25519 --ppk-param memory=1024,passes=40 --new-passphrase pf -o argon40.ppk");
  lab.run("openssl pkcs8 -topk8 -v2 aes-256-cbc -iter 5000 -in rsa.pem -passout env:P -out pbkdf2.pem");
  lab.run("openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES -iter 5000 -in rsa.pem -passout env:P -out pbe1.pem");
  lab.run("openssl pkcs8 -topk8 -scrypt -scrypt_N 16384 -in rsa.pem -passout env:P -out scrypt.pem");
  DecodeLimits tight;
  tight.max_bcrypt_rounds = 32;
  tight.max_argon2_memory_kib = 4096;
  tight.max_argon2_work = 1024 * 32;
  tight.max_pbkdf2_iterations = 4096;
  tight.max_scrypt_work = 1 << 16;
  tight.key.max_rsa_bits = 1024;
  struct Case {
    const char *file;
    const char *passphrase;
  };
  for (const Case &c : {Case{"bcrypt64", kPassphrase}, Case{"argon8m.ppk", kPassphrase},
                        Case{"argon40.ppk", kPassphrase}, Case{"pbkdf2.pem", kPassphrase},
                        Case{"pbe1.pem", kPassphrase}, Case{"scrypt.pem", kPassphrase}, Case{"rsa", ""}}) {
    SCOPED_TRACE(c.file);
    EXPECT_FALSE(decode_private_key(lab.read(c.file), c.passphrase, tight));
    EXPECT_TRUE(decode_private_key(lab.read(c.file), c.passphrase));
  }
  DecodeLimits short_text;
  short_text.max_text_bytes = 100;
  EXPECT_FALSE(decode_private_key(lab.read("ed25519"), "", short_text));
}

}  // namespace
}  // namespace keys
