// Package signatures made by the real minisign tool: only the pre-hashed
// kind made with the release key over exactly these bytes passes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/release_keys.h"
#include "support/store_fixtures.h"
#include "update/package_signature.h"

namespace {

using test_support::MinisignKey;

std::span<const std::uint8_t> bytes_of(const std::string &text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Replaces the trusted comment line of a Base64 signature file.
std::string with_trusted_comment(const std::string &signature_base64, const std::string &comment) {
  auto file = update::decode_base64_text(signature_base64);
  EXPECT_TRUE(file);
  std::string text = *file;
  const std::size_t start = text.find("trusted comment: ", text.find('\n') + 1);
  const std::size_t end = text.find('\n', start);
  text.replace(start, end - start, "trusted comment: " + comment);
  return test_support::base64(text);
}

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(release_.ok());
    ASSERT_TRUE(other_.ok());
    package_ = std::string(
                   "\x7f"
                   "ELF varko installer ",
                   20) +
               std::string(70000, 'x');
    test_support::write_file(scratch_.file("installer.exe"), package_);
    test_support::set_release_public_key(release_.public_key_base64());
  }
  void TearDown() override { test_support::set_release_public_key(""); }

  common::Status check(const std::string &package, const std::string &signature) {
    return update::verify_package_signature(bytes_of(package), signature);
  }

  test_support::ScratchDirectory scratch_;
  MinisignKey release_;
  MinisignKey other_;
  std::string package_;
};

TEST_F(SignatureTest, OnlyAPrehashedSignatureOfTheReleaseKeyOverTheseBytesPasses) {
  const std::string file = scratch_.file("installer.exe");
  const std::string good = release_.sign(file);
  ASSERT_FALSE(good.empty());
  EXPECT_TRUE(check(package_, good));

  std::string changed = package_;
  changed[changed.size() / 2] ^= 1;
  struct Case {
    const char *name;
    std::string package;
    std::string signature;
  };
  const std::vector<Case> rejected = {
      {"legacy signature", package_, release_.sign(file, true)},
      {"edited trusted comment", package_, with_trusted_comment(good, "varko test release 9.9.9")},
      {"one byte changed", changed, good},
      {"another key", package_, other_.sign(file)},
      {"nothing signed", "", good},
  };
  for (const Case &c : rejected) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.signature.empty());
    EXPECT_EQ(check(c.package, c.signature).error(), "更新包发布签名验证失败");
  }
}

TEST_F(SignatureTest, EncodingAndFormatFaultsHaveTheirOwnTexts) {
  const std::string good = release_.sign(scratch_.file("installer.exe"));
  ASSERT_FALSE(good.empty());
  std::string unpadded = good;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  if (unpadded == good) unpadded.pop_back();  // no padding to drop: shorten instead
  std::string broken_line = good;
  broken_line.insert(40, "\n");
  struct Case {
    const char *name;
    std::string signature;
    const char *text;
  };
  const std::vector<Case> cases = {
      {"line break inside", broken_line, "发布签名编码无效"},
      {"padding removed", unpadded, "发布签名编码无效"},
      {"not UTF-8", test_support::base64("\xff\xfe"), "发布签名编码无效"},
      {"leftover bits", "QR==", "发布签名编码无效"},
      {"not a signature file", test_support::base64("hello\nworld\n"), "发布签名无效"},
      {"empty", "", "发布签名无效"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(package_, c.signature).error(), c.text);
  }
}

TEST_F(SignatureTest, AReleaseKeyThatIsNoMinisignKeyIsReported) {
  const std::string good = release_.sign(scratch_.file("installer.exe"));
  test_support::set_release_public_key("not base64!");
  EXPECT_EQ(check(package_, good).error(), "发布签名编码无效");
  test_support::set_release_public_key(test_support::base64("untrusted comment: x\nRWQ=\n"));
  EXPECT_EQ(check(package_, good).error(), "发布公钥无效");
  // Only the key line counts: a comment of another length serves as well.
  auto key_file = update::decode_base64_text(release_.public_key_base64());
  ASSERT_TRUE(key_file);
  const std::string key_line = key_file->substr(key_file->find('\n') + 1);
  test_support::set_release_public_key(test_support::base64("untrusted comment: ours\n" + key_line));
  EXPECT_TRUE(check(package_, good));
}

}  // namespace
