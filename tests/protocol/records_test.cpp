/*
 * Checks the JSON form of five record types in both directions: the exact text written() gives for
 * a record, and which texts the deserialize_from_content readers take or refuse. A record may
 * arrive as an object with named keys or as an array in declared order, and both forms go through
 * the same read_ helper. The round trips begin with the sample records, while the refusals are
 * tables of literal texts with the closest accepted values beside some of them.
 */
#include "protocol/records.h"

#include <gtest/gtest.h>

#include <string>

#include "json_text.h"

namespace protocol {
namespace {

using testing::read_text_as;
using testing::written;

// Each helper binds one reader to read_text_as. The result tests false when the text is refused
// and then carries error(), so a test that goes on to use the record asserts it first or
// dereferences it inside the comparison.
auto read_target(std::string_view text) { return read_text_as(text, Target::deserialize_from_content); }
auto read_secrets(std::string_view text) { return read_text_as(text, Secrets::deserialize_from_content); }
auto read_profile(std::string_view text) { return read_text_as(text, Profile::deserialize_from_content); }
auto read_change(std::string_view text) { return read_text_as(text, Change::deserialize_from_content); }
auto read_review(std::string_view text) { return read_text_as(text, Review::deserialize_from_content); }

Target sample_target() {
  return Target{"0f8fad5b-d9cb-469f-a165-70867728950e", "example.test", 22, "alice", false};
}

// The two fingerprints differ, and so do the two flags at the end. A reader that swapped either
// pair would therefore break the round trip, which equal values would hide.
Review sample_review() {
  return Review{sample_target(),
                "S-1-5-21-1-2-3-1000",
                Change(Change::Configure{sample_target(), true}),
                7,
                "SHA256:old",
                "SHA256:new",
                true,
                false};
}

// Whole strings are compared, so a moved key, an added space or a renamed key fails here even if
// the text would still read back.
TEST(Records, WriteCompactJsonInDeclaredOrder) {
  EXPECT_EQ(written(sample_target()),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","host":"example.test","port":22,)"
            R"("username":"alice","privateKey":false})");
  EXPECT_EQ(written(Secrets(common::SecretString("pw"), common::SecretString(""))),
            R"({"password":"pw","privateKey":""})");
  // This revision is 2^64 - 1, the largest a 64-bit unsigned field holds. A path through double
  // would round it to 18446744073709551616, so the digits show that it stays an integer.
  EXPECT_EQ(written(Profile{Target{"i", "h", 0, "u", true}, 18446744073709551615ull, "", true}),
            R"({"target":{"id":"i","host":"h","port":0,"username":"u","privateKey":true},)"
            R"("revision":18446744073709551615,"hostKey":"","cleanupPending":true})");
  // The kind is written as a text and comes first, in the same object as the fields of the chosen
  // alternative, not around them.
  EXPECT_EQ(written(Change(Change::Delete{"x"})), R"({"kind":"delete","id":"x"})");
  EXPECT_EQ(written(Change(Change::Trust{"x"})), R"({"kind":"trust","id":"x"})");
  EXPECT_EQ(
      written(Change(Change::Configure{Target{"i", "h", 1, "u", false}, false})),
      R"({"kind":"configure","target":{"id":"i","host":"h","port":1,"username":"u","privateKey":false},)"
      R"("replace_secret":false})");
  // An absent target is still written, as null, although the reader also accepts a review without
  // that key.
  Review review{std::nullopt, "S", Change(Change::Delete{"x"}), 0, "", "", false, true};
  EXPECT_EQ(written(review),
            R"({"target":null,"ownerSid":"S","change":{"kind":"delete","id":"x"},"revision":0,)"
            R"("oldFingerprint":"","fingerprint":"","needsSecret":false,"import":true})");
}

TEST(Records, TextsAreEscapedOnlyWhereNeeded) {
  Target target{"\x1f", "a/b\x7f", 1, "\xC3\xA9\"\\\b\t\n\f\r", false};
  EXPECT_EQ(
      written(target),
      "{\"id\":\"\\u001f\",\"host\":\"a/b\x7f\",\"port\":1,\"username\":\"\xC3\xA9\\\"\\\\\\b\\t\\n\\f\\r\","
      "\"privateKey\":false}");
  EXPECT_EQ(*read_target(written(target)), target);
}

TEST(Records, WrittenRecordsReadBackEqual) {
  Profile profile{sample_target(), 42, "ssh-ed25519 AAAA", false};
  EXPECT_EQ(*read_profile(written(profile)), profile);
  // The password ends in a three-byte UTF-8 character and the key text has line breaks, so the
  // round trip covers both raw and escaped characters.
  Secrets secrets(common::SecretString("pass\xE5\xAF\x86"), common::SecretString("-----BEGIN-----\nkey\n"));
  EXPECT_EQ(*read_secrets(written(secrets)), secrets);
  for (const Change &change : {Change(Change::Configure{sample_target(), true}), Change(Change::Delete{"d"}),
                               Change(Change::Trust{"t"})})
    EXPECT_EQ(*read_change(written(change)), change);
  Review review = sample_review();
  EXPECT_EQ(*read_review(written(review)), review);
  // Without a target the text carries null, which must come back as absent and not as a Target
  // with empty fields.
  review.target.reset();
  review.change = Change::Delete{"d"};
  EXPECT_EQ(*read_review(written(review)), review);
}

TEST(Records, KeysInAnyOrderAndArrayForms) {
  // The keys stand in exactly the reverse of the declared order.
  auto target = read_target(R"({"privateKey":true,"username":"u","port":7,"host":"h","id":"i"})");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (Target{"i", "h", 7, "u", true}));
  EXPECT_EQ(*read_target(R"(["i","h",7,"u",true])"), *target);
  // The id arrives before the kind that decides which fields are allowed, so the reader cannot
  // settle on an alternative from the first key.
  EXPECT_EQ(*read_change(R"({"id":"x","kind":"delete"})"), Change(Change::Delete{"x"}));
  EXPECT_EQ(*read_change(R"(["trust","x"])"), Change(Change::Trust{"x"}));
  // The kind may also be a number: 1 reads as delete here and 0 as configure below, while 3 is
  // refused in RefusedShapes. Reordering the alternatives would change what such texts mean.
  EXPECT_EQ(*read_change(R"({"kind":1,"id":"x"})"), Change(Change::Delete{"x"}));
  EXPECT_EQ(*read_change(R"([0,["i","h",7,"u",true],false])"), Change(Change::Configure{*target, false}));
  EXPECT_EQ(*read_secrets(R"(["a","b"])"), Secrets(common::SecretString("a"), common::SecretString("b")));
  auto profile = read_profile(R"([["i","h",7,"u",true],3,"k",false])");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->revision, 3u);
  // In the array form an absent target still takes its place as null, because the fields are told
  // apart by position alone.
  auto review = read_review(R"([null,"S",["delete","x"],1,"","",false,false])");
  ASSERT_TRUE(review);
  EXPECT_FALSE(review->target);
}

TEST(Records, ProfileAndReviewSkipOtherKeys) {
  // A foreign key is skipped together with its nested value, and it may occur twice, as "x" does
  // here. Target, Change and Secrets refuse such a key, and a repeated key of the profile's own is
  // refused too.
  auto profile = read_profile(
      R"({"x":{"a":[1,{"b":null}]},"target":["i","h",7,"u",true],"x":1,"revision":3,"hostKey":"","cleanupPending":false})");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->hostKey, "");
  auto review =
      read_review(R"({"ownerSid":"S","change":{"kind":"trust","id":"x"},"revision":1,"oldFingerprint":"",)"
                  R"("fingerprint":"f","needsSecret":false,"import":false,"extra":[[]],"extra":{}})");
  ASSERT_TRUE(review) << review.error();
  EXPECT_FALSE(review->target);  // key left out: absent
}

// Each case is one record that must not read.
TEST(Records, RefusedShapes) {
  // Beside the wrong shapes, the table fixes how strict the values are. A port must be written as
  // a plain integer from 0 to 65535, so 22.0 and 2e1 fail although both are whole numbers, and
  // privateKey takes neither 0 nor 1 for a boolean.
  const char *targets[] = {
      R"({"id":"i","host":"h","port":1,"username":"u","privateKey":false,"x":1})",       // not its own
      R"({"id":"i","host":"h","host":"h","port":1,"username":"u","privateKey":false})",  // repeated
      R"({"id":"i","host":"h","port":1,"username":"u"})",                                // missing
      R"(["i","h",1,"u"])",
      R"(["i","h",1,"u",false,1])",
      "[]",
      "null",
      R"("i")",
      "1",
      "true",
      R"(["i","h",65536,"u",false])",
      R"(["i","h",-1,"u",false])",
      R"(["i","h",22.0,"u",false])",
      R"(["i","h",2e1,"u",false])",
      R"(["i","h","22","u",false])",
      R"(["i","h",22,"u",0])",
      R"(["i","h",22,"u",1])",
      R"(["i","h",22,"u","true"])",
      R"([null,"h",22,"u",false])",
      R"([1,"h",22,"u",false])",
      R"(["i","h",22,"u",null])"};
  for (const char *text : targets) EXPECT_FALSE(read_target(text)) << text;
  // Both ends of the port range and empty texts are accepted: reading checks the form of a target,
  // not whether it could be connected to.
  for (const char *text :
       {R"(["i","h",0,"u",false])", R"(["i","h",65535,"u",false])", R"(["","",0,"",false])"})
    EXPECT_TRUE(read_target(text)) << text;

  // The revision 18446744073709551616 is one above the 64-bit maximum and must be refused, not
  // wrapped to 0. A hostKey that is null fails just as a missing one does, although an empty text
  // is accepted.
  const char *profiles[] = {
      R"(["t",1,"k",false])",
      R"([["i","h",1,"u",false],1,"k"])",
      R"({"target":["i","h",1,"u",false],"revision":1,"cleanupPending":false})",
      R"({"target":["i","h",1,"u",false],"revision":1,"hostKey":null,"cleanupPending":false})",
      R"([["i","h",1,"u",false],18446744073709551616,"k",false])",
      R"([["i","h",1,"u",false],-1,"k",false])",
      R"([["i","h",1,"u",false],1,"k",1])",
      R"({"target":["i","h",1,"u",false],"revision":1,"revision":1,"hostKey":"","cleanupPending":false})"};
  for (const char *text : profiles) EXPECT_FALSE(read_profile(text)) << text;
  EXPECT_TRUE(read_profile(R"([["i","h",1,"u",false],18446744073709551615,"k",false])"));

  // The kind is matched with its case, so "Delete" fails, and 1.0 fails although the integer 1
  // means delete. Keys foreign to the chosen alternative are refused, as are array forms with too
  // few or too many elements.
  const char *changes[] = {R"({"id":"x"})",
                           R"({"kind":"Delete","id":"x"})",
                           R"({"kind":3,"id":"x"})",
                           R"({"kind":-1,"id":"x"})",
                           R"({"kind":1.0,"id":"x"})",
                           R"({"kind":"delete","kind":"delete","id":"x"})",
                           R"({"kind":"delete","id":"x","x":1})",
                           R"({"kind":"delete"})",
                           R"({"kind":"trust","id":1})",
                           "[]",
                           R"(["delete"])",
                           R"(["delete","x","y"])",
                           R"({"kind":"configure","target":["i","h",1,"u",false]})",
                           R"({"kind":"configure","target":["i","h",1,"u",false],"replace_secret":0})",
                           R"({"kind":"configure","target":null,"replace_secret":true})",
                           R"({"kind":null,"id":"x"})",
                           R"("delete")"};
  for (const char *text : changes) EXPECT_FALSE(read_change(text)) << text;

  const char *secrets[] = {R"({"password":"a"})",
                           R"({"password":"a","privateKey":"b","x":""})",
                           R"({"password":"a","password":"a","privateKey":"b"})",
                           R"(["a"])",
                           R"(["a","b","c"])",
                           R"({"password":"a","privateKey":null})",
                           R"({"password":1,"privateKey":"b"})"};
  for (const char *text : secrets) EXPECT_FALSE(read_secrets(text)) << text;

  // A review array needs eight elements and the first case has seven. A repeated target is refused
  // even when both are null, and the last case leaves out the change, which unlike the target has
  // no absent form.
  const char *reviews[] = {
      R"([null,"S",["delete","x"],1,"","",false])",
      R"([null,"S",["delete","x"],1,"","",false,0])",
      R"([null,"S",["delete","x"],1,"","",1,false])",
      R"(["t","S",["delete","x"],1,"","",false,false])",
      R"({"target":null,"target":null,"ownerSid":"S","change":["delete","x"],"revision":1,)"
      R"("oldFingerprint":"","fingerprint":"","needsSecret":false,"import":false})",
      R"({"ownerSid":"S","revision":1,"oldFingerprint":"","fingerprint":"","needsSecret":false,"import":false})"};
  for (const char *text : reviews) EXPECT_FALSE(read_review(text)) << text;
}

}  // namespace
}  // namespace protocol
