// A listing opened by two pool threads and written as it is opened gives
// exactly what opening it row by row in id order gives: the same profiles
// in the same order, or the text of the first row that does not open. The
// rows come as the store holds them, not in id order.

#include "service/shared_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "common/uuid.h"
#include "protocol/envelope.h"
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
  return rows ? test_support::copy_rows(*rows) : std::vector<store::SealedRecord>();
}

// The reference: one row after another in id order on this thread, up to
// the first that does not open.
common::Result<std::vector<protocol::Profile>> open_row_by_row(std::vector<store::SealedRecord> rows) {
  std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.id < b.id; });
  test_support::MarkerProtector protector;
  std::vector<protocol::Profile> profiles;
  for (const auto &row : rows) {
    auto opened = store::open_listed_row(protector, kOwner, row.view());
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
  ASSERT_FALSE(std::is_sorted(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
    return a.id < b.id;
  })) << "the store hands its rows over in id order: the test shows nothing";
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
    EXPECT_EQ(outcome_text(test_support::list_as_service(std::make_shared<test_support::MarkerProtector>(),
                                                         kOwner, test_support::listing_of(listed))),
              expected);
  }
}

// A reply longer than its limit is refused, and only such a one, wherever
// the rows fall between the blocks the threads take; a record that does
// not open still fails the listing with its own text, also one that comes
// after the limit was passed.
TEST(SharedListing, ALimitRefusesOnlyWhatCannotFit) {
  std::vector<store::SealedRecord> rows = stored_rows(300);
  ASSERT_EQ(rows.size(), 300u);
  auto list = [&](std::size_t count, std::size_t max_body) {
    std::vector<store::SealedRecord> listed(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
    return outcome_text(test_support::list_as_service(std::make_shared<test_support::MarkerProtector>(),
                                                      kOwner, test_support::listing_of(listed), max_body));
  };
  for (std::size_t count : {0, 1, 31, 32, 33, 64, 65, 300}) {
    SCOPED_TRACE(count);
    auto all =
        test_support::list_as_service(std::make_shared<test_support::MarkerProtector>(), kOwner,
                                      test_support::listing_of(std::vector(
                                          rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count))));
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), count);
    const std::size_t needed =
        protocol::encode_response_body(protocol::Response{protocol::Response::Profiles{*all}})->size();
    EXPECT_EQ(list(count, needed), outcome_text(all));
    EXPECT_EQ(list(count, needed - 1), "error: too large");
  }
  rows[280].revision += 1;
  const std::string damaged = list(300, SIZE_MAX);
  ASSERT_TRUE(damaged.starts_with("error: ")) << damaged;
  EXPECT_NE(damaged, "error: too large");
  EXPECT_EQ(list(300, 5000), damaged);
}

}  // namespace
}  // namespace handler_test
