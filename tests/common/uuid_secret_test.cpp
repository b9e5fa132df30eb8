/*
 * Checks which texts parse as a UUID and that they all print in one canonical form, that new
 * tickets are random version 4 UUIDs, and that a secret string gives up its memory when moved from
 * or wiped.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/secret.h"
#include "common/uuid.h"

namespace common {
namespace {

TEST(Uuid, AcceptsTheFourTextForms) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char *text : {"0f8fad5bd9cb469fa16570867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->to_string(), canonical);
  }
}

TEST(Uuid, RefusesOtherTexts) {
  // Near misses of the accepted forms: one digit short or long, some hyphens missing, braces
  // around bare digits or left open, a leading space, an upper-case prefix.
  for (const char *text : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                           "0f8fad5bd9cb-469f-a165-70867728950e", "{0f8fad5bd9cb469fa16570867728950e}",
                           "g f8fad5b-d9cb-469f-a165-70867728950e", " 0f8fad5b-d9cb-469f-a165-70867728950e",
                           "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e",
                           "0f8fad5b-d9cb-469f-a165+70867728950e"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(Uuid, RandomTicketsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = new_ticket();
    ASSERT_EQ(t.size(), 36u);
    EXPECT_EQ(t[14], '4');
    // Index 14 holds the version digit and index 19 the variant, whose top bits are 10, hence 8,
    // 9, a or b.
    EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SecretString, MovesStealAndWipeEmpties) {
  SecretString a("hunter2");
  const char *block = a.data();
  SecretString b(std::move(a));
  // The same address means the move copied no characters, so no second copy of the secret was left
  // behind.
  EXPECT_EQ(b.data(), block);
  EXPECT_TRUE(a.empty());
  EXPECT_STREQ(a.c_str(), "");
  b.append(" more");
  EXPECT_EQ(b.view(), "hunter2 more");
  EXPECT_EQ(std::string(b.c_str()), "hunter2 more");
  b.wipe();
  EXPECT_TRUE(b.empty());
  // Zero capacity shows that the block itself was given up, not just the length reset.
  EXPECT_EQ(b.capacity(), 0u);
}

}  // namespace
}  // namespace common
