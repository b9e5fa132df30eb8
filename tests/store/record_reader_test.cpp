// A sealed record's plaintext is read straight into the record, without the
// JSON value tree. It must give the verdict and the failure text of reading
// through the tree (tree_record_reader.h) for every text: these cases touch
// each rule of the strict reader and of the records, and which fault wins
// when a text has several.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/record.h"
#include "support/tree_record_reader.h"

namespace store {
namespace {

// The named form, and the base for most cases below. They search it for exact fragments, so a
// change of spelling or spacing here breaks those searches.
const std::string kText =
    R"({"owner":"S-1-5-21-1-2-3-1000","profile":{"target":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
    R"("host":"ssh.example.test","port":22,"username":"deploy","privateKey":false},"revision":7,)"
    R"("hostKey":"ssh-ed25519 AAAA","cleanupPending":true},"secrets":{"password":"pa\"ss","privateKey":""}})";

// The same record as arrays: the fields carry no names, so each one's place in the declared order
// decides what it is.
const std::string kPositional =
    R"(["S-1-5-21-1-2-3-1000",[["0f8fad5b-d9cb-469f-a165-70867728950e","ssh.example.test",22,"deploy",false],)"
    R"(7,"ssh-ed25519 AAAA",true],["pa\"ss",""]])";

// Changes the first match only, so a fragment must be long enough to pick its spot:
// `"privateKey":false` is in the target, `"privateKey":""}` in the secrets.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // If the fragment was not found, `at` is npos and this throws std::out_of_range, so a stale case
  // cannot go on with an unchanged text.
  return text.replace(at, from.size(), to);
}

// The span only points into `text`, so the string must outlive its use.
std::span<const std::uint8_t> bytes(const std::string &text) {
  return std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

// `expected`: a part of the failure text, or "" for a text that reads.
struct Case {
  std::string text;
  std::string expected;
};

std::vector<Case> cases() {
  // These arrays go in as a member of the record's object, which is one level more. 126 arrays
  // make 127 levels and still read; 127 make 128 and are refused.
  const std::string nested = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  // Builds 100,001 zeros at about two bytes each under a key the record would ignore. Apart from
  // the number of values the text is sound, so only that limit can refuse it.
  std::string many_values = R"({"x":[0)";
  for (int i = 0; i < 100000; ++i) many_values += ",0";
  // Dropping the opening brace of kText lets its members follow "x" in the same object.
  many_values += "]," + kText.substr(1);
  // Three ranks of faults show here. A fault of the text beats all others. Then come a record's
  // own keys: unknown, repeated or missing. Last come the values, in declared order and not in the
  // order written. Take a text with owner 2, secrets 1 and a profile with "revision":"x" and
  // "target":1. The owner is reported, though it stands last; with a good owner, the profile's
  // missing hostKey; with all keys there, the target, declared before the revision. Unknown keys
  // pass in Record and Profile but not in Target and Secrets.
  return {
      // Texts that read.
      {kText, ""},
      {kPositional, ""},
      {" \t\r\n" + kText + "\n ", ""},
      {replaced(kText, R"({"owner")", R"({"x":{"deep":[1,{},-2.5e3,null,"s"]},"x":null,"owner")"), ""},
      {replaced(kText, R"("revision":7)", R"("extra":[true,false],"revision":7)"), ""},
      {replaced(kText, R"({"owner")", R"({"x":)" + nested + R"(,"owner")"), ""},
      {replaced(kText, R"("deploy")", R"("d\u00e9\ud83d\ude00\/\b\f\n\r\t\\ é😀")"), ""},
      {replaced(kText, R"("pa\"ss")", R"("\u0000\u001f")"), ""},
      {replaced(kText, R"("port":22)", R"("port":65535)"), ""},
      {replaced(kText, R"("port":22)", R"("port":0)"), ""},
      {replaced(kText, R"("revision":7)", R"("revision":18446744073709551615)"), ""},
      {replaced(kPositional, R"(true],)", R"(true,"extra"],)"), "Profile: array of 5 elements, expected 4"},
      {R"({"secrets":["",""],"owner":"","profile":[["","",1,"",true],2,"",false]})", ""},
      // Faults of the text.
      {"", "unexpected end of JSON text at byte 0"},
      {"\xef\xbb\xbf" + kText, "byte-order mark"},
      {kText + "x", "text after the JSON value"},
      {kText + kText, "text after the JSON value"},
      {kText.substr(0, kText.size() - 1), "unterminated object"},
      {kText.substr(0, 20), "unterminated string"},
      {kText.substr(0, 40), "expected ':'"},
      {replaced(kText, R"("deploy")", R"("de\xploy")"), "invalid escape"},
      {replaced(kText, R"("deploy")", R"("\udc00")"), "lone low surrogate"},
      {replaced(kText, R"("deploy")", R"("\ud800x")"), "high surrogate without its pair"},
      {replaced(kText, R"("deploy")", R"("\u12")"), "invalid \\u escape"},
      {replaced(kText, R"("deploy")", "\"de\xffploy\""), "invalid UTF-8"},
      {replaced(kText, R"("deploy")", "\"de\xed\xa0\x80ploy\""), "invalid UTF-8"},
      {replaced(kText, R"("deploy")", "\"de\x01ploy\""), "control character in string"},
      {replaced(kText, R"("revision":7)", R"("revision":07)"), "expected ',' or '}'"},
      {replaced(kText, R"("revision":7)", R"("revision":7.)"), "invalid number"},
      {replaced(kText, R"("revision":7)", R"("revision":1e999)"), "number out of range"},
      {replaced(kText, R"("privateKey":false)", R"("privateKey":fals)"), "invalid literal"},
      {replaced(kText, R"("revision":7)", R"("revision" 7)"), "expected ':'"},
      {replaced(kText, R"(,"revision")", R"(,,"revision")"), "expected an object key"},
      {replaced(kPositional, R"(,7,)", R"(,7 "x",)"), "expected ',' or ']'"},
      {replaced(kText, R"({"owner")", R"({"x":[1,2,],"owner")"), "unexpected character"},
      {replaced(kText, R"({"owner")", R"({"x":)" + too_deep + R"(,"owner")"), "JSON nested too deeply"},
      {many_values, "more JSON values than the text's length allows"},
      // A fault of the text wins over any fault of the record, wherever it stands.
      {R"({"owner":5,"owner":1} x)", "text after the JSON value"},
      {R"({"owner":"a","owner":"b","x":[1,}, "profile":{}})", "unexpected character"},
      {R"([1,2,3,4,5,6,7)", "unterminated array"},
      // Faults of the record: keys.
      {replaced(kText, R"("port":22)", R"("port":22,"extra":1)"), "Target: key \"extra\" is not its own"},
      {replaced(kText, R"("privateKey":""})", R"("privateKey":"","x":"y"})"),
       "Secrets: key \"x\" is not its own"},
      {replaced(kText, R"("owner":"S-1-5-21-1-2-3-1000")", R"("owner":"a","owner":"b")"),
       "key \"owner\" repeated"},
      {replaced(kText, R"("owner":"S-1-5-21-1-2-3-1000")", R"("owner":5,"owner":"b")"),
       "key \"owner\" repeated"},
      {replaced(kText, R"("revision":7)", R"("revision":7,"revision":8)"),
       "Profile: key \"revision\" repeated"},
      {replaced(kText, R"("port":22)", R"("port":"x","port":22)"), "Target: key \"port\" repeated"},
      {replaced(kText, R"("port":22)", R"("port":22,"x":1,"port":1)"), "Target: key \"x\" is not its own"},
      {replaced(kText, R"(,"secrets":{"password":"pa\"ss","privateKey":""})", ""),
       "Record: key \"secrets\" missing"},
      {replaced(kText, R"(,"privateKey":""})", "}"), "Secrets: key \"privateKey\" missing"},
      {R"({})", "Record: key \"owner\" missing"},
      {R"({"secrets":5,"profile":5})", "Record: key \"owner\" missing"},
      {R"({"owner":5,"owner":"a"})", "key \"owner\" repeated"},
      // Faults of the record: kinds of values, and the first field in declared order wins.
      {replaced(kText, R"("revision":7)", R"("revision":-1)"), "expected an unsigned integer"},
      {replaced(kText, R"("revision":7)", R"("revision":1.0)"), "expected an unsigned integer"},
      {replaced(kText, R"("revision":7)", R"("revision":18446744073709551616)"),
       "expected an unsigned integer"},
      {replaced(kText, R"("revision":7)", R"("revision":"7")"), "expected an unsigned integer"},
      {replaced(kText, R"("port":22)", R"("port":65536)"), "integer out of range"},
      {replaced(kText, R"("port":22)", R"("port":[22])"), "expected an unsigned integer"},
      {replaced(kText, R"("cleanupPending":true)", R"("cleanupPending":1)"), "expected true or false"},
      {replaced(kText, R"("cleanupPending":true)", R"("cleanupPending":null)"), "expected true or false"},
      {replaced(kText, R"("owner":"S-1-5-21-1-2-3-1000")", R"("owner":5)"), "expected a JSON string"},
      {replaced(kText, R"("owner":"S-1-5-21-1-2-3-1000")", R"("owner":{"a":[1]})"), "expected a JSON string"},
      {replaced(kText, R"("pa\"ss")", R"(["x"])"), "expected a JSON string"},
      {replaced(kText, R"("target":{)", R"("target":5,"x":{)"), "a record must be a JSON object or array"},
      {R"({"profile":{"revision":"x","target":1},"secrets":1,"owner":2})", "expected a JSON string"},
      {R"({"profile":{"revision":"x","target":1},"secrets":1,"owner":""})",
       "Profile: key \"hostKey\" missing"},
      {R"({"profile":{"revision":"x","target":1,"hostKey":"","cleanupPending":true},"secrets":1,"owner":""})",
       "a record must be"},
      {R"({"profile":{"revision":"x","target":[],"hostKey":"","cleanupPending":false},"secrets":1,"owner":""})",
       "Target: array of 0 elements, expected 5"},
      {R"({"profile":[[],"x"],"secrets":[1,2,3],"owner":""})", "Profile: array of 2 elements, expected 4"},
      {R"(["", [["","",1,"",true],2,"",false], [1,2,3], [[[]]]])", "Record: array of 4 elements, expected 3"},
      {R"(["", [["","",1,"",true],2,"",false], [1,2]])", "expected a JSON string"},
      {"\"just a string\"", "a record must be a JSON object or array"},
      {"null", "a record must be a JSON object or array"},
      {"[]", "Record: array of 0 elements, expected 3"},
  };
}

TEST(RecordReader, AgreesWithTheTreeOnEveryCase) {
  // Some cases hang on exact positions in kText: cut at 20 bytes it ends inside the owner's
  // string, and cut at 40 it ends right after the key "profile", where a colon must follow. In
  // "revision":07 the 0 is already a whole number, so the fault is the missing comma before the 7.
  for (const Case &c : cases()) {
    // Shortened because the case with many values is over 200,000 bytes long.
    const auto label = c.text.substr(0, 160);
    auto direct = Record::deserialize(bytes(c.text));
    auto tree = test_support::read_record_through_tree(bytes(c.text));
    // Has to stop the test on a mismatch: the code below looks at `tree` alone to decide whether
    // both hold a record or both hold an error.
    ASSERT_EQ(direct.has_value(), tree.has_value()) << label;
    if (tree) {
      EXPECT_EQ(*direct, *tree) << label;
      // Both readers accepting a text is not enough; the table must also expect it to read.
      EXPECT_EQ(c.expected, "") << label;
      continue;
    }
    // The two readers must agree on the entire failure text, while the table gives only a part of
    // it.
    EXPECT_EQ(direct.error(), tree.error()) << label;
    // Every string contains the empty string, so without this check a text that should read but is
    // refused by both readers would pass the search below.
    EXPECT_NE(c.expected, "") << label << ": " << tree.error();
    EXPECT_NE(tree.error().find(c.expected), std::string::npos) << label << ": " << tree.error();
  }
}

}  // namespace
}  // namespace store
