// A listing opened by two pool threads gives exactly what opening it row
// by row gives: the same profiles in the same order, or the text of the
// first row that does not open.

#include "service/shared_listing.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "common/json.h"
#include "common/uuid.h"
#include "support/store_fixtures.h"

namespace handler_test {
namespace {

constexpr char kOwner[] = "S-1-5-21-1-2-3-1000";

std::vector<store::SealedRecord> stored_rows(int count) {
  test_support::ScratchDirectory dir;
  auto opened = store::CredentialStore::open(dir.file("credentials.db"),
                                             std::make_unique<test_support::MarkerProtector>());
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return {};
  EXPECT_TRUE(opened->connection().execute_batch("BEGIN"));
  for (int i = 0; i < count; ++i) {
    auto saved = opened->save_record(
        kOwner,
        protocol::Profile{test_support::sample_target(common::new_ticket()), 3, "ssh-ed25519 AAAA", false},
        test_support::sample_secrets("pw"));
    EXPECT_TRUE(saved) << saved.error();
  }
  EXPECT_TRUE(opened->connection().execute_batch("COMMIT"));
  auto rows = opened->read_listing(kOwner);
  EXPECT_TRUE(rows) << rows.error();
  return rows ? std::move(*rows) : std::vector<store::SealedRecord>();
}

// The reference: one row after another on this thread, up to the first
// that does not open.
common::Result<std::vector<protocol::Profile>> open_row_by_row(const std::vector<store::SealedRecord> &rows) {
  test_support::MarkerProtector protector;
  std::vector<protocol::Profile> profiles;
  for (const auto &row : rows) {
    auto opened = store::open_listed_row(protector, kOwner, row);
    if (!opened) return std::move(opened).take_error();
    profiles.push_back(std::move(*opened));
  }
  return profiles;
}

std::string outcome_text(const common::Result<std::vector<protocol::Profile>> &listed) {
  if (!listed) return "error: " + listed.error();
  std::string ids;
  for (const auto &profile : *listed) ids += profile.target.id + "@" + std::to_string(profile.revision) + " ";
  return ids;
}

TEST(SharedListing, GivesWhatOpeningRowByRowGives) {
  const std::vector<store::SealedRecord> rows = stored_rows(300);
  ASSERT_EQ(rows.size(), 300u);
  struct Case {
    const char *name;
    std::vector<std::size_t> moved;    // rows whose revision no longer matches their record
    std::vector<std::size_t> damaged;  // rows with one byte of their blob changed
    std::size_t count;                 // the first `count` rows are listed
  };
  const std::vector<Case> cases = {
      {"all open", {}, {}, 300},
      {"too few to share", {}, {}, 10},
      {"one foreign row late in the list", {250}, {}, 300},
      {"two bad rows: the first one's text", {250}, {40}, 300},
      {"two bad rows the other way round", {40}, {250}, 300},
      {"the last row", {299}, {}, 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::SealedRecord> listed(rows.begin(),
                                            rows.begin() + static_cast<std::ptrdiff_t>(c.count));
    for (std::size_t i : c.moved) listed[i].revision += 1;
    for (std::size_t i : c.damaged) listed[i].sealed.back() ^= 0xff;
    const std::string expected = outcome_text(open_row_by_row(listed));
    EXPECT_EQ(expected.starts_with("error"), !c.moved.empty() || !c.damaged.empty());
    EXPECT_EQ(outcome_text(service::open_listing_shared(std::make_shared<test_support::MarkerProtector>(),
                                                        kOwner, listed, SIZE_MAX, "too large")),
              expected);
  }
}

// A budget refuses a listing whose profiles need more than it at least,
// and only such a one; a record that does not open still fails the listing
// with its own text, also one that comes after the budget ran out.
TEST(SharedListing, ABudgetRefusesOnlyWhatCannotFit) {
  std::vector<store::SealedRecord> rows = stored_rows(300);
  ASSERT_EQ(rows.size(), 300u);
  auto list = [&](std::size_t budget) {
    return outcome_text(service::open_listing_shared(std::make_shared<test_support::MarkerProtector>(),
                                                     kOwner, rows, budget, "too large"));
  };
  auto all = service::open_listing_shared(std::make_shared<test_support::MarkerProtector>(), kOwner, rows,
                                          SIZE_MAX, "too large");
  ASSERT_TRUE(all) << all.error();
  std::size_t needed = 0;
  for (const auto &profile : *all) needed += profile.serialized_size_at_least() + 1;
  EXPECT_EQ(list(needed), outcome_text(all));
  EXPECT_EQ(list(needed - 1), "error: too large");
  rows[280].revision += 1;
  const std::string damaged = list(SIZE_MAX);
  ASSERT_TRUE(damaged.starts_with("error: ")) << damaged;
  EXPECT_EQ(list(needed / 2), damaged);
}

// The bound is never above what is written, whatever the texts hold.
TEST(SharedListing, ProfileSizeBoundIsALowerBound) {
  for (const std::string text : {"", "a", "quote\"back\\slash", "\x01\x1f control", "日本"}) {
    for (std::uint64_t revision : {0ull, 9ull, 18446744073709551615ull}) {
      protocol::Profile profile{protocol::Target{text, text, 65535, text, true}, revision, text, true};
      common::SecretBuffer written;
      common::json::Writer writer(written);
      profile.serialize(writer);
      EXPECT_LE(profile.serialized_size_at_least(), written.size()) << text;
    }
  }
  protocol::Profile shortest{protocol::Target{"", "", 0, "", true}, 0, "", true};
  common::SecretBuffer written;
  common::json::Writer writer(written);
  shortest.serialize(writer);
  EXPECT_EQ(shortest.serialized_size_at_least(), written.size());
}

}  // namespace
}  // namespace handler_test
