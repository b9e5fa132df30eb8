#include "service/parse_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <string>
#include <thread>
#include <vector>

#include "protocol/envelope.h"

namespace service {
namespace {

namespace asio = boost::asio;

struct Tally {
  std::atomic<int> arrived = 0;
  std::atomic<int> inside = 0;
  std::atomic<int> most_inside = 0;
  std::atomic<int> done = 0;
};

constexpr int kCallers = 8;

// Every caller reaches the gate on its own strand of a four-thread pool;
// each work stays inside until all callers have reached the gate (or another
// work is seen inside with it), so any two works the gate let through
// together would be seen inside at once.
asio::awaitable<void> caller(ParseGate &gate, Tally &tally) {
  ++tally.arrived;
  co_await gate.run([&] {
    int now = ++tally.inside;
    int most = tally.most_inside.load();
    while (now > most && !tally.most_inside.compare_exchange_weak(most, now)) {
    }
    while (tally.arrived.load() < kCallers && tally.inside.load() == 1) std::this_thread::yield();
    --tally.inside;
  });
  ++tally.done;
}

TEST(ParseGate, OneBodyAtATimeWhateverTheThreads) {
  asio::io_context context;
  ParseGate gate(context.get_executor());
  Tally tally;
  for (int i = 0; i < kCallers; ++i)
    asio::co_spawn(asio::make_strand(context), caller(gate, tally), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(tally.done.load(), kCallers);
  EXPECT_EQ(tally.most_inside.load(), 1);
}

TEST(ParseGate, DecodesTheRequestOrRefusesTheBody) {
  asio::io_context context;
  ParseGate gate(context.get_executor());
  auto decode = [&](std::string body) {
    std::optional<common::Result<protocol::Request>> result;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          result.emplace(co_await gate.decode_request(
              {reinterpret_cast<const std::uint8_t *>(body.data()), body.size()}));
        },
        asio::detached);
    context.restart();
    context.run();
    return std::move(*result);
  };
  auto status = decode(R"({"version":2,"body":{"operation":"status"}})");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, protocol::Request(protocol::Request::Status{}));
  // A large body takes the gate's way.
  auto large = decode(R"({"version":2,"body":{"operation":"list","note":")" +
                      std::string(2 * kGatedBodyBytes, 'x') + "\"}}");
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(*large, protocol::Request(protocol::Request::List{}));
  auto refused = decode(R"({"version":2,"body":[0,0]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), protocol::kMalformedText);
}

}  // namespace
}  // namespace service
