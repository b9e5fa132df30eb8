// Package signatures made by the real minisign tool: only the pre-hashed
// kind made with the release key over exactly these bytes passes, and the
// signature and key files are read as minisign itself reads them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/release_keys.h"
#include "support/run_program.h"
#include "support/store_fixtures.h"
#include "update/package_signature.h"

namespace {

using test_support::MinisignKey;

// Judges packages against signature and key files that the minisign tool writes. The fixture makes
// two key pairs and a package file and sets the first key as the release key; check hashes a
// package and hands digest and Base64 signature to verify_package_signature, which is not passed
// the key but uses the one set. The tests damage the package, the signature or the key and compare
// error texts, and the last one also runs minisign on the same files. bytes_of returns a view
// without a copy, so its string must outlive the use.
std::span<const std::uint8_t> bytes_of(const std::string &text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Replaces the trusted comment line of a Base64 signature file.
std::string with_trusted_comment(const std::string &signature_base64, const std::string &comment) {
  auto file = update::decode_base64_text(signature_base64);
  EXPECT_TRUE(file);
  std::string text = *file;
  // The search starts on the second line because "untrusted comment: " on the first contains the
  // same words and would match at its third character.
  const std::size_t start = text.find("trusted comment: ", text.find('\n') + 1);
  const std::size_t end = text.find('\n', start);
  // Both signatures in the file stay as they were, so the global signature no longer fits the
  // comment it covers.
  text.replace(start, end - start, "trusted comment: " + comment);
  return test_support::base64(text);
}

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(release_.ok());
    ASSERT_TRUE(other_.ok());
    // The literal is split after \x7f because E is a hexadecimal digit and would be read as part
    // of the escape.
    package_ = std::string(
                   "\x7f"
                   "ELF varko installer ",
                   20) +
               std::string(70000, 'x');
    // The tool signs this file while check hashes package_, so the two must hold the same bytes.
    test_support::write_file(scratch_.file("installer.exe"), package_);
    test_support::set_release_public_key(release_.public_key_base64());
  }
  // The key setting is not part of the fixture and would otherwise carry over into the next test.
  void TearDown() override { test_support::set_release_public_key(""); }

  common::Status check(const std::string &package, const std::string &signature) {
    return update::verify_package_signature(update::package_digest(bytes_of(package)), signature);
  }

  test_support::ScratchDirectory scratch_;
  MinisignKey release_;
  // A valid key pair that is never set as the release key.
  MinisignKey other_;
  std::string package_;
};

TEST_F(SignatureTest, OnlyAPrehashedSignatureOfTheReleaseKeyOverTheseBytesPasses) {
  const std::string file = scratch_.file("installer.exe");
  const std::string good = release_.sign(file);
  ASSERT_FALSE(good.empty());
  EXPECT_TRUE(check(package_, good));

  std::string changed = package_;
  // Flips the lowest bit of one filler byte, x to y, and keeps the length.
  changed[changed.size() / 2] ^= 1;
  struct Case {
    const char *name;
    std::string package;
    std::string signature;
  };
  // Encoding and file format are sound in these rows; verification is what fails, so they share
  // one text.
  const std::vector<Case> rejected = {
      {"legacy signature", package_, release_.sign(file, true)},
      {"edited trusted comment", package_, with_trusted_comment(good, "varko test release 9.9.9")},
      {"one byte changed", changed, good},
      {"another key", package_, other_.sign(file)},
      {"nothing signed", "", good},
  };
  for (const Case &c : rejected) {
    SCOPED_TRACE(c.name);
    // An empty signature would mean that signing failed, and the row would no longer test its own
    // fault.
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
  // Apart from the line break this is the good signature, so a decoder that skips white space
  // would let it pass.
  broken_line.insert(40, "\n");
  struct Case {
    const char *name;
    std::string signature;
    const char *text;
  };
  // The first four fail at decoding. 0xff 0xfe is sound Base64, but the decoded bytes are not
  // UTF-8; QR== leaves the bits 0001 after its single byte, where 0000 is required. The last two
  // get past decoding and fail as signature files.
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
  // Bad Base64 in the key gives the same text as bad Base64 in the signature.
  test_support::set_release_public_key("not base64!");
  EXPECT_EQ(check(package_, good).error(), "发布签名编码无效");
  // RWQ= is sound Base64 but yields only two bytes, too few for a key, so the format is at fault
  // here.
  test_support::set_release_public_key(test_support::base64("untrusted comment: x\nRWQ=\n"));
  EXPECT_EQ(check(package_, good).error(), "发布公钥无效");
  // Only the key line counts: a comment of another length serves as well.
  auto key_file = update::decode_base64_text(release_.public_key_base64());
  ASSERT_TRUE(key_file);
  const std::string key_line = key_file->substr(key_file->find('\n') + 1);
  test_support::set_release_public_key(test_support::base64("untrusted comment: ours\n" + key_line));
  EXPECT_TRUE(check(package_, good));
}

// The files minisign wrote, with the line ends and extra lines that a copy
// or a text editor may give them: each variant is judged by the real
// minisign tool and by the update check, and the two must agree.
TEST_F(SignatureTest, SignatureAndKeyFilesAreReadAsMinisignReadsThem) {
  const std::string package = scratch_.file("installer.exe");
  auto signature_file = update::decode_base64_text(release_.sign(package));
  auto key_file = update::decode_base64_text(release_.public_key_base64());
  ASSERT_TRUE(signature_file && key_file);
  const auto split = [](const std::string &text) {
    std::vector<std::string> lines;
    // A final line feed starts no further line: "a\nb\n" gives a and b. Without one, end is npos,
    // substr stops at the end of the text, and the loop ends.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  };
  const std::vector<std::string> sig = split(*signature_file);
  const std::vector<std::string> key = split(*key_file);
  ASSERT_EQ(sig.size(), 4u);
  ASSERT_EQ(key.size(), 2u);
  // Ends each line, the last included, so the split lines of a file that ended in a line feed join
  // to the same bytes.
  const auto join = [](std::vector<std::string> lines, const std::string &end = "\n") {
    std::string text;
    for (const std::string &line : lines) text += line + end;
    return text;
  };
  // Takes the lines by value, so sig and key stay unchanged for the next row.
  const auto with = [](std::vector<std::string> lines, std::size_t i, const std::string &line) {
    lines[i] = line;
    return lines;
  };
  // Built by count, since the literal "\0" would convert to an empty string.
  const std::string nul(1, '\0');
  // A signature line of the right size whose kind minisign does not know.
  auto raw = update::minisign::decode_base64(sig[1]);
  ASSERT_TRUE(raw);
  (*raw)[0] = 'X';
  (*raw)[1] = 'X';
  const std::string unknown_kind = test_support::base64(std::string(raw->begin(), raw->end()));

  struct Case {
    const char *name;
    std::string signature;  // the signature file
    std::string key;        // the public-key file
    bool accepted;
  };
  const std::string good_sig = join(sig);
  const std::string good_key = join(key);
  // The untrusted prefix takes 19 bytes, so 19 + 1003 = 1022 passes and 19 + 1004 = 1023 does not;
  // a key comment has the same limit without needing the prefix. The signature line may end in one
  // CR, the key line in several. Text after a CR in the trusted comment must be dropped before the
  // global signature is checked, or that row could not verify. Each row changes at most one of the
  // two files, which the choice of error text below relies on.
  const std::vector<Case> cases = {
      {"as written", good_sig, good_key, true},
      {"signature with CRLF", join(sig, "\r\n"), good_key, true},
      {"signature without its last line feed", good_sig.substr(0, good_sig.size() - 1), good_key, true},
      {"signature and a blank line", good_sig + "\n", good_key, true},
      {"signature and a line more", good_sig + "untrusted: more\n", good_key, true},
      {"signature with CR alone", join(sig, "\r"), good_key, false},
      {"untrusted comment of 1022 bytes", join(with(sig, 0, "untrusted comment: " + std::string(1003, 'c'))),
       good_key, true},
      {"untrusted comment of 1023 bytes", join(with(sig, 0, "untrusted comment: " + std::string(1004, 'c'))),
       good_key, false},
      {"untrusted comment of another prefix", join(with(sig, 0, "comment: x")), good_key, false},
      {"byte-order mark", "\xEF\xBB\xBF" + good_sig, good_key, false},
      {"one CR after the signature line", join(with(sig, 1, sig[1] + "\r")), good_key, true},
      {"two CRs after the signature line", join(with(sig, 1, sig[1] + "\r\r")), good_key, false},
      {"text after a CR in the signature line", join(with(sig, 1, sig[1] + "\rzz")), good_key, false},
      {"NUL in the signature line", join(with(sig, 1, sig[1] + nul + "zz")), good_key, false},
      {"space after the signature line", join(with(sig, 1, sig[1] + " ")), good_key, false},
      {"an unknown signature kind", join(with(sig, 1, unknown_kind)), good_key, false},
      {"text after a CR in the trusted comment", join(with(sig, 2, sig[2] + "\rzz")), good_key, true},
      {"NUL in the trusted comment", join(with(sig, 2, sig[2] + nul)), good_key, false},
      {"text after a CR in the global signature", join(with(sig, 3, sig[3] + "\rzz")), good_key, true},
      {"text after a NUL in the global signature", join(with(sig, 3, sig[3] + nul + "zz")), good_key, true},
      {"three lines", join({sig[0], sig[1], sig[2]}), good_key, false},
      {"key with CRLF", good_sig, join(key, "\r\n"), true},
      {"key and a blank line", good_sig, good_key + "\n", true},
      {"key without its last line feed", good_sig, good_key.substr(0, good_key.size() - 1), true},
      {"key comment of any kind", good_sig, join(with(key, 0, "my release key")), true},
      {"key with three CRs", good_sig, join(with(key, 1, key[1] + "\r\r\r")), true},
      {"key comment of 1022 bytes", good_sig, join(with(key, 0, std::string(1022, 'k'))), true},
      {"key comment of 1023 bytes", good_sig, join(with(key, 0, std::string(1023, 'k'))), false},
      {"key line alone", good_sig, key[1] + "\n", false},
      {"space after the key", good_sig, join(with(key, 1, key[1] + " ")), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_file(scratch_.file("case.minisig"), c.signature);
    test_support::write_file(scratch_.file("case.pub"), c.key);
    auto run = test_support::run_program(
        "/usr/bin/minisign",
        {"-V", "-q", "-p", scratch_.file("case.pub"), "-x", scratch_.file("case.minisig"), "-m", package});
    // Holds the table itself to the tool's verdict, so a wrong expectation shows here, apart from
    // any fault of the update check.
    EXPECT_EQ(run.exit_code == 0, c.accepted) << "minisign: " << run.standard_error;
    // The update check takes each whole file wrapped in Base64, while the tool reads the plain
    // files from disk.
    test_support::set_release_public_key(test_support::base64(c.key));
    const common::Status ours = check(package_, test_support::base64(c.signature));
    if (c.accepted) {
      EXPECT_TRUE(ours) << ours.error();
    } else if (ours) {
      ADD_FAILURE() << "accepted";
    } else {
      // With the signature file as written, the key file must be the one at fault.
      EXPECT_EQ(ours.error(), c.signature == good_sig ? "发布公钥无效" : "发布签名无效");
    }
  }
}

}  // namespace
