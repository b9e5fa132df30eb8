#include "common/in_order.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/race.h"

namespace common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Values = Result<std::vector<int>>;

// A result is not default-constructible, so it is kept by the task itself.
template <class T>
asio::awaitable<void> keep(asio::awaitable<T> task, std::optional<T> &out) {
  out.emplace(co_await std::move(task));
}

template <class T>
T run_on(asio::io_context &io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, keep(std::move(task), out), [&](std::exception_ptr e) { error = e; });
  io.run();
  io.restart();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// One item of a case: how long it takes (its timer only orders the items'
// ends; nothing measures it), and whether it fails.
struct Item {
  std::chrono::milliseconds takes;
  bool fails = false;
};

// What the work saw: the order the items were started in, the most that
// ran at once, and which ones unwound (ended or were cancelled).
struct Log {
  std::vector<std::size_t> started;
  std::vector<std::size_t> unwound;
  std::size_t running = 0;
  std::size_t most = 0;
};

struct Unwinds {
  Log &log;
  std::size_t index;
  ~Unwinds() {
    --log.running;
    log.unwound.push_back(index);
  }
};

asio::awaitable<Result<int>> item(Log &log, std::size_t index, Item shape) {
  log.started.push_back(index);
  log.most = std::max(log.most, ++log.running);
  Unwinds unwinds{log, index};
  if (shape.takes > 0ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, shape.takes);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (shape.fails) co_return fail("item " + std::to_string(index));
  co_return static_cast<int>(index) * 10;
}

asio::awaitable<Values> run_items(Log &log, std::vector<Item> items, std::size_t width) {
  auto work = [&log, items](std::size_t i) { return item(log, i, items[i]); };
  co_return co_await all_in_order<int>(items.size(), width, std::move(work));
}

constexpr auto kLong = 10min;  // never reached: such an item is cancelled or the case is wrong

TEST(AllInOrder, AnswersAsGoingThroughInOrderWould) {
  struct Case {
    const char *name;
    std::vector<Item> items;
    std::size_t width;
    std::string answer;  // "" for all values
    std::vector<std::size_t> started;
    std::size_t most;  // items running at once
  };
  // An item of 0 ms ends before the next one is taken; the others' ends are
  // far enough apart that a busy machine keeps their order.
  const std::vector<Case> cases = {
      {"ends in reverse order", {{300ms}, {200ms}, {100ms}, {0ms}}, 4, "", {0, 1, 2, 3}, 4},
      {"one at a time", {{5ms}, {5ms}, {5ms}}, 1, "", {0, 1, 2}, 1},
      {"more items than width",
       {{0ms}, {100ms}, {0ms}, {100ms}, {0ms}, {0ms}, {100ms}},
       3,
       "",
       {0, 1, 2, 3, 4, 5, 6},
       3},
      {"a later item fails sooner", {{300ms, true}, {100ms, true}, {200ms}}, 3, "item 0", {0, 1, 2}, 3},
      {"an earlier item still succeeds", {{300ms}, {100ms, true}, {200ms}}, 3, "item 1", {0, 1, 2}, 3},
      {"nothing after a failure starts", {{0ms}, {0ms, true}, {0ms}, {0ms}}, 1, "item 1", {0, 1}, 1},
      {"later work is cancelled once settled", {{100ms, true}, {kLong}, {kLong}}, 3, "item 0", {0, 1, 2}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Log log;
    const Values values = run_on(io, run_items(log, c.items, c.width));
    if (c.answer.empty()) {
      ASSERT_TRUE(values) << values.error();
      std::vector<int> expected;
      for (std::size_t i = 0; i < c.items.size(); ++i) expected.push_back(static_cast<int>(i) * 10);
      EXPECT_EQ(*values, expected);
    } else {
      ASSERT_FALSE(values);
      EXPECT_EQ(values.error(), c.answer);
    }
    EXPECT_EQ(log.started, c.started);
    EXPECT_EQ(log.running, 0u) << "work still running when the answer came";
    EXPECT_EQ(log.most, c.most);
  }
}

TEST(AllInOrder, AnExceptionReachesTheCallerAfterTheRestUnwound) {
  asio::io_context io;
  Log log;
  auto throwing = [&log](std::size_t i) -> asio::awaitable<Result<int>> {
    if (i == 1) throw std::runtime_error("work failed");
    return item(log, i, {kLong});
  };
  auto task = [&]() -> asio::awaitable<Values> {
    co_return co_await all_in_order<int>(3, 3, std::move(throwing));
  };
  EXPECT_THROW(run_on(io, task()), std::runtime_error);
  EXPECT_EQ(log.running, 0u);
}

TEST(AllInOrder, CancellingTheCallerCancelsAllWorkOnAPool) {
  asio::thread_pool pool(4);
  Log log;
  std::promise<std::optional<Values>> done;
  std::vector<Item> items(5, Item{kLong});
  asio::co_spawn(pool, with_deadline(run_items(log, items, 3), 200ms),
                 [&](std::exception_ptr e, std::optional<Values> v) {
                   EXPECT_FALSE(e);
                   done.set_value(std::move(v));
                 });
  auto outcome = done.get_future().get();
  pool.join();
  EXPECT_FALSE(outcome);
  EXPECT_LE(log.started.size(), 3u);
  EXPECT_EQ(log.running, 0u) << "work still running after the caller was cancelled";
}

TEST(AllInOrder, NoItemsAnswersAtOnce) {
  asio::io_context io;
  Log log;
  const Values values = run_on(io, run_items(log, {}, 4));
  ASSERT_TRUE(values);
  EXPECT_TRUE(values->empty());
}

}  // namespace
}  // namespace common
