// The plaintext of a sealed record: its exact bytes and the reading rules.

#include "store/record.h"

#include <gtest/gtest.h>

#include <string>

#include "support/store_fixtures.h"

namespace store {
namespace {

// Takes the length from the view, so an empty text reaches deserialize as an empty span and is
// judged there.
common::Result<Record> read(std::string_view text) {
  return Record::deserialize(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

// Must equal kText field for field. Host, port, username and the key flag come from sample_target,
// so a change to that helper needs the same change in kText. The quote in the password makes the
// writer use an escape.
Record sample() {
  return Record{"S-1-5-21-1-2-3-1000",
                protocol::Profile{test_support::sample_target("0f8fad5b-d9cb-469f-a165-70867728950e"), 7,
                                  "ssh-ed25519 AAAA", true},
                test_support::sample_secrets("pa\"ss", "")};
}

const std::string kText =
    R"({"owner":"S-1-5-21-1-2-3-1000","profile":{"target":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
    R"("host":"ssh.example.test","port":22,"username":"deploy","privateKey":false},"revision":7,)"
    R"("hostKey":"ssh-ed25519 AAAA","cleanupPending":true},"secrets":{"password":"pa\"ss","privateKey":""}})";

// Works on its own copy of the text, so kText is the same for every case. Only the first match is
// replaced.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(Record, WritesCompactMembersInOrderAndReadsBack) {
  common::SecretBuffer out;
  sample().serialize(out);
  // Compares bytes and not parsed values, which pins the order of members, the absence of spaces
  // and the escaping of the quote.
  EXPECT_EQ(std::string(out.begin(), out.end()), kText);
  auto back = read(kText);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());
}

TEST(Record, AcceptedVariants) {
  const std::string positional =
      R"(["S-1-5-21-1-2-3-1000",[["0f8fad5b-d9cb-469f-a165-70867728950e","ssh.example.test",22,"deploy",false],)"
      R"(7,"ssh-ed25519 AAAA",true],["pa\"ss",""]])";
  // Every object here has its members in reverse order. Names decide in this form, so the result
  // is the same record; the array form above depends on order instead.
  const std::string reordered =
      R"({"secrets":{"privateKey":"","password":"pa\"ss"},"profile":{"cleanupPending":true,"hostKey":)"
      R"("ssh-ed25519 AAAA","revision":7,"target":{"privateKey":false,"username":"deploy","port":22,)"
      R"("host":"ssh.example.test","id":"0f8fad5b-d9cb-469f-a165-70867728950e"}},"owner":"S-1-5-21-1-2-3-1000"})";
  // The unknown "x" in the record and "extra" in the profile are dropped, null and nested values
  // included, so each variant still equals sample().
  for (const std::string &text : {
           positional,
           reordered,
           replaced(kText, R"({"owner")", R"({"x":{"deep":[1,{}]},"x":null,"owner")"),
           replaced(kText, R"("revision":7)", R"("extra":[true],"revision":7)"),
           kText + " \t\r\n",
           " " + kText,
       }) {
    auto record = read(text);
    ASSERT_TRUE(record) << text;
    EXPECT_EQ(*record, sample()) << text;
  }
}

TEST(Record, RefusedTexts) {
  // Most of these are well-formed JSON that breaks one rule of the records. In the fifth, the last
  // brace is cut off and a second, complete "secrets" added before closing again, so the repeated
  // key is its only fault. The array near the end has four elements where a record has three.
  for (const std::string &text : {
           replaced(kText, R"("port":22)", R"("port":22,"extra":1)"),
           replaced(kText, R"("privateKey":""})", R"("privateKey":"","x":"y"})"),
           replaced(kText, R"(,"secrets":{"password":"pa\"ss","privateKey":""})", ""),
           replaced(kText, R"(,"privateKey":""})", "}"),
           kText.substr(0, kText.size() - 1) + R"(,"secrets":{"password":"","privateKey":""}})",
           replaced(kText, R"("owner":"S-1-5-21-1-2-3-1000")", R"("owner":"a","owner":"b")"),
           replaced(kText, R"("revision":7)", R"("revision":-1)"),
           replaced(kText, R"("revision":7)", R"("revision":1.0)"),
           replaced(kText, R"("revision":7)", R"("revision":18446744073709551616)"),
           replaced(kText, R"("port":22)", R"("port":65536)"),
           replaced(kText, R"("cleanupPending":true)", R"("cleanupPending":1)"),
           replaced(kText, R"("owner":"S-1-5-21-1-2-3-1000")", R"("owner":5)"),
           kText + "x",
           kText + kText,
           kText.substr(0, kText.size() - 1),
           std::string(R"(["S-1-5-21-1-2-3-1000",{},{},1])"),
           std::string("\"just a string\""),
           std::string(),
           "\xef\xbb\xbf" + kText,
       }) {
    EXPECT_FALSE(read(text)) << text;
  }
}

TEST(Record, NumericEdgesThatRead) {
  // 2^64-1 is the top of the unsigned range, and the text one above it is refused in the test
  // before. The reader takes more than a signed 64-bit database column can hold.
  auto highest = read(replaced(kText, R"("revision":7)", R"("revision":18446744073709551615)"));
  ASSERT_TRUE(highest);
  EXPECT_EQ(highest->profile.revision, 18446744073709551615ULL);
  // Only the 16-bit range is checked on reading, so port 0 passes here.
  auto zero_port = read(replaced(kText, R"("port":22)", R"("port":0)"));
  ASSERT_TRUE(zero_port);
  EXPECT_EQ(zero_port->profile.target.port, 0);
}

}  // namespace
}  // namespace store
