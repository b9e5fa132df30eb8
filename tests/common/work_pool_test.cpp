// Work handed to a pool comes back to its coroutine's own context, and a
// context that is destroyed while a pool thread is still handing a result
// back to it waits for that hand-off instead of going from under it.

#include "common/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A gate a pool job waits at, bounded so that a fault fails the test
// instead of hanging it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, open = false;

  void wait_inside() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, 30s, [this] { return open; });
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Shut down before the services that were there first, the pool's hand-offs
// among them: it marks the moment the context's destruction begins.
class DestructionBegins final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit DestructionBegins(asio::execution_context &context) : service(context) {}
  std::function<void()> on_shutdown;

 private:
  void shutdown() override {
    if (on_shutdown) on_shutdown();
  }
};

asio::awaitable<void> await_pool(Gate &gate, std::atomic<bool> &handed_back) {
  auto work = [&gate, &handed_back] {
    gate.wait_inside();
    handed_back = true;  // the last thing before the result is posted back
    return 1;
  };
  (void)co_await common::run_on(common::WorkPool::cpu, std::move(work));
}

TEST(WorkPool, AContextBeingDestroyedWaitsForTheHandOffItIsOwed) {
  Gate gate;
  std::atomic<bool> handed_back{false};
  auto context = std::make_unique<asio::io_context>();
  // A strand, as each connection of the service has: the hand-off holds it.
  asio::co_spawn(asio::make_strand(*context), await_pool(gate, handed_back), asio::detached);
  std::thread runner([&] { context->run(); });
  ASSERT_TRUE(gate.wait_entered());

  // The job is released only once the context has begun to go.
  asio::use_service<DestructionBegins>(*context).on_shutdown = [&] { gate.release(); };
  context->stop();
  runner.join();
  context.reset();
  EXPECT_TRUE(handed_back) << "the context went while the pool still owed it a result";
}

}  // namespace
