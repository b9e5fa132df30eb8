#include "common/async_permits.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "common/race.h"

namespace common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Takes a permit, notes it, and holds it until `release` is cancelled.
asio::awaitable<void> holder(AsyncPermits &permits, int name, std::vector<int> &taken,
                             asio::steady_timer &release) {
  auto permit = co_await permits.take();
  taken.push_back(name);
  co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Lets everything already queued on the context run, until `done` holds
// (a bounded number of turns: the context has a single thread, nothing else).
template <class Done>
asio::awaitable<bool> settle(Done done) {
  const auto executor = co_await asio::this_coro::executor;
  for (int turn = 0; turn < 100 && !done(); ++turn) co_await asio::post(executor, asio::use_awaitable);
  co_return done();
}

struct Holders {
  explicit Holders(asio::io_context &io, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      releases.push_back(std::make_unique<asio::steady_timer>(io, asio::steady_timer::time_point::max()));
  }
  void start(asio::io_context &io, AsyncPermits &permits, int name) {
    asio::co_spawn(io, holder(permits, name, taken, *releases[static_cast<std::size_t>(name)]),
                   asio::detached);
  }
  std::vector<std::unique_ptr<asio::steady_timer>> releases;
  std::vector<int> taken;
};

TEST(AsyncPermits, AreGivenOutInTheOrderAskedFor) {
  asio::io_context io;
  AsyncPermits permits(2);
  Holders holders(io, 5);
  auto drive = [&]() -> asio::awaitable<void> {
    for (int name = 0; name < 5; ++name) holders.start(io, permits, name);
    EXPECT_TRUE(co_await settle([&] { return holders.taken.size() == 2; }));
    EXPECT_EQ(permits.available(), 0u);
    // Each permit given back goes to the next in line, whoever gives it back.
    for (int name : {1, 0, 2}) {
      const std::size_t before = holders.taken.size();
      holders.releases[static_cast<std::size_t>(name)]->cancel();
      EXPECT_TRUE(co_await settle([&] { return holders.taken.size() == before + 1; }));
    }
    EXPECT_EQ(holders.taken, (std::vector<int>{0, 1, 2, 3, 4}));
    for (auto &release : holders.releases) release->cancel();
    EXPECT_TRUE(co_await settle([&] { return permits.available() == 2; }));
  };
  asio::co_spawn(io, drive(), asio::detached);
  io.run();
  EXPECT_EQ(permits.available(), 2u);
}

TEST(AsyncPermits, AWaiterThatGivesUpLeavesTheLine) {
  asio::io_context io;
  AsyncPermits permits(1);
  Holders holders(io, 2);
  auto drive = [&]() -> asio::awaitable<void> {
    holders.start(io, permits, 0);
    EXPECT_TRUE(co_await settle([&] { return holders.taken.size() == 1; }));
    // Asks behind the holder and gives up before its turn comes.
    // Named: g++ 12 destroys a temporary inside a co_await twice.
    auto gave_up = co_await with_deadline(permits.take(), 10ms);
    EXPECT_FALSE(gave_up);
    holders.start(io, permits, 1);
    co_await settle([] { return false; });
    holders.releases[0]->cancel();
    EXPECT_TRUE(co_await settle([&] { return holders.taken.size() == 2; }));
    EXPECT_EQ(permits.available(), 0u);
    holders.releases[1]->cancel();
    EXPECT_TRUE(co_await settle([&] { return permits.available() == 1; }));
  };
  asio::co_spawn(io, drive(), asio::detached);
  io.run();
  EXPECT_EQ(holders.taken, (std::vector<int>{0, 1}));
  EXPECT_EQ(permits.available(), 1u);
}

}  // namespace
}  // namespace common
