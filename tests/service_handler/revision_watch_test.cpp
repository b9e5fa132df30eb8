// The revision watch on its own: what ends it and what keeps it going.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/race.h"
#include "service/store_access.h"
#include "support/sshd.h"
#include "support/store_fixtures.h"

namespace handler_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kOwner[] = "S-1-5-21-1-2-3-1000";
constexpr char kSession[] = "5a1e9c3b-0d2f-4b7a-9e61-c3f08d2a4b15";

// The watch itself returns nothing, so this wrapper yields true to give the deadline helper a
// value to carry: a value means the watch ended by itself, an empty result means time ran out
// first.
asio::awaitable<bool> watch_ends(service::RevisionWatchInputs inputs) {
  co_await service::watch_credential_revision(std::move(inputs), 5ms);
  co_return true;
}

// Members are destroyed in reverse order, so the store held by `shared` is let go before the
// scratch directory its database lies in; keep `scratch` declared first.
struct RevisionWatchTest : ::testing::Test {
  test_support::ScratchDirectory scratch;
  std::optional<store::SharedStore> shared;

  void SetUp() override {
    auto opened = store::CredentialStore::open(scratch.path() + "/credentials.v1.db",
                                               std::make_unique<test_support::MarkerProtector>());
    ASSERT_TRUE(opened) << opened.error();
    shared.emplace(store::into_shared(std::move(*opened)));
    save(7);
  }
  // The guard lives until the function returns, so don't call this with the store lock already
  // held. A failed ASSERT leaves just this function: the test is marked failed, but its caller
  // carries on.
  void save(std::uint64_t revision) {
    auto locked = shared->lock();
    ASSERT_TRUE(locked);
    ASSERT_TRUE((*locked)->save_record(kOwner, {test_support::sample_target(kSession), revision, "k", false},
                                       test_support::sample_secrets("pw")));
  }
  // Whether the watch ended within `limit`.
  bool ends_within(service::RevisionWatchInputs inputs, std::chrono::milliseconds limit) {
    auto watched = test_support::run_awaitable(common::with_deadline(watch_ends(std::move(inputs)), limit));
    return watched.has_value();
  }
  service::RevisionWatchInputs inputs(std::string owner, std::uint64_t revision) {
    return {*shared, std::move(owner), kSession, revision};
  }
};

TEST_F(RevisionWatchTest, AnUnchangedRevisionKeepsItGoing) {
  EXPECT_FALSE(ends_within(inputs(kOwner, 7), 100ms));  // some twenty looks
}

TEST_F(RevisionWatchTest, EndsWhenTheRevisionCannotBeTheCapturedOne) {
  struct Case {
    const char *name;
    std::string owner;
    std::uint64_t captured;
  };
  // SetUp stored revision 7 for kOwner alone. Capturing 6 therefore differs at once, while the
  // second case captures the right number under an owner that has no record.
  const std::vector<Case> cases = {
      {"newer revision stored", kOwner, 6},
      {"another owner's session reads as never stored", "S-1-5-21-1-2-3-1001", 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ends_within(inputs(c.owner, c.captured), 2000ms));
  }
}

// `test` is held by reference across the wait, so the fixture must outlive this coroutine.
asio::awaitable<void> save_after(RevisionWatchTest &test, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  test.save(8);
}

asio::awaitable<bool> watch_across_a_change(RevisionWatchTest &test) {
  // At 5ms a look, 30ms leaves room for about six looks that still find revision 7 before 8 is
  // saved, so the watch has to notice a change mid-run.
  asio::co_spawn(co_await asio::this_coro::executor, save_after(test, 30ms), asio::detached);
  auto watched =
      co_await common::with_deadline(watch_ends(test.inputs(kOwner, 7)), std::chrono::milliseconds(2000));
  co_return watched.has_value();
}

TEST_F(RevisionWatchTest, EndsWhenTheRecordChangesWhileItRuns) {
  EXPECT_TRUE(test_support::run_awaitable(watch_across_a_change(*this)));
}

TEST_F(RevisionWatchTest, EndsOnABrokenStoreLock) {
  // The stored revision still equals the captured 7, which leaves the broken lock as the reason
  // for ending.
  shared->mark_broken();
  EXPECT_TRUE(ends_within(inputs(kOwner, 7), 2000ms));
  EXPECT_EQ(service::lock_store(*shared).error(), "服务存储不可用");
}

}  // namespace
}  // namespace handler_test
