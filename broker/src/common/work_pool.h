#pragma once
// Two small pools of threads for work that must not run on the run time's
// I/O threads: `store` for everything that takes the store lock (a
// blocking mutex), `cpu` for work that takes long on the processor (private
// key decoding with its key derivation, unsealing many records). While a
// slow key is being decoded, the I/O threads keep answering and the store
// lock stays free; the pools are bounded, so a flood of such work queues up
// instead of taking over the machine.
//
//   auto work = [&] { ... };
//   auto listed = co_await common::run_on(common::WorkPool::store, std::move(work));
//
// (The work is named first: g++ 12 destroys a lambda that is a temporary
// inside a co_await expression twice.)
// The work runs to its end even if the awaiting coroutine is cancelled; the
// coroutine then resumes on its own executor. Include only where a
// coroutine awaits it (pulls in Boost.Asio).

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace common {

enum class WorkPool { store, cpu };

// The process's pool of that kind, started on first use. Two threads each:
// the store serialises its callers anyway, and two key decodes at a time
// keep the memory that key derivation may take bounded.
inline boost::asio::thread_pool &work_pool(WorkPool which) {
  static boost::asio::thread_pool store_pool(2);
  static boost::asio::thread_pool cpu_pool(2);
  return which == WorkPool::store ? store_pool : cpu_pool;
}

// The results a pool is still handing back to one execution context (an
// io_context, say). Handing one back posts to the context from a pool
// thread, and that post uses the context's own state (its scheduler, a
// strand) until it returns, also after the awaiting coroutine has already
// resumed and ended. So the context, when it is destroyed, first waits here
// until every hand-off has returned; the newest service is shut down first,
// while the scheduler and the strands are still there.
class PoolHandoffs final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit PoolHandoffs(boost::asio::execution_context &context) : service(context) {}

  void begin() {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
};

// Runs `work` on the pool and gives back its value (or rethrows what it
// threw) on the awaiting coroutine's executor. `work` and its value live
// in shared state of their own, never in the awaiting frame.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work &>> run_on(WorkPool which, Work work) {
  namespace asio = boost::asio;
  using Value = std::invoke_result_t<Work &>;
  struct Job {
    explicit Job(Work w) : work(std::move(w)) {}
    Work work;
    std::optional<Value> value;
    std::exception_ptr thrown;
  };
  auto job = std::make_shared<Job>(std::move(work));
  auto &pool = work_pool(which);
  auto start = [job, &pool](auto handler) {
    auto &handoffs = asio::use_service<PoolHandoffs>(
        asio::query(asio::get_associated_executor(handler), asio::execution::context));
    handoffs.begin();
    asio::post(pool, [job, &handoffs, handler = std::move(handler)]() mutable {
      try {
        job->value.emplace(job->work());
      } catch (...) {
        job->thrown = std::current_exception();
      }
      // Back to the awaiting coroutine's own executor, which its spawn
      // keeps busy meanwhile. The coroutine may end as soon as it resumes;
      // its context waits for end() before it goes.
      asio::post(std::move(handler));
      handoffs.end();
    });
  };
  // Named, never a temporary inside the co_await: g++ 12 destroys such
  // temporaries twice.
  auto done =
      asio::async_initiate<const asio::use_awaitable_t<> &, void()>(std::move(start), asio::use_awaitable);
  co_await std::move(done);
  if (job->thrown) std::rethrow_exception(job->thrown);
  co_return std::move(*job->value);
}

}  // namespace common
