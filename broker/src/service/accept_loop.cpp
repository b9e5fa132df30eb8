#include "service/accept_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "common/race.h"
#include "service/connection_tasks.h"
#include "windows/token_identity.h"

namespace service {

namespace asio = boost::asio;
using local_socket = asio::local::stream_protocol::socket;

namespace {

constexpr const char *kListenFailed = "服务管道监听失败";

enum class Wake { ClientWaiting, Tick, ListenError };

asio::awaitable<Wake> client_waiting(ListeningPipe &pipe) {
  co_return co_await pipe.wait_for_client() ? Wake::ClientWaiting : Wake::ListenError;
}

asio::awaitable<Wake> tick(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Wake::Tick;
}

// One wait: a client at the listening instance or the pass's own timer,
// whichever comes first; both ready at once are examined from a random
// start.
asio::awaitable<Wake> accept_or_tick(ListeningPipe &pipe, std::chrono::milliseconds period) {
  std::vector<asio::awaitable<Wake>> branches;
  branches.push_back(client_waiting(pipe));
  branches.push_back(tick(period));
  auto outcome = co_await common::race(std::move(branches));
  co_return outcome.value;
}

asio::awaitable<void> pause(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Whether a new connection of `caller` gets a slot now. The total holds
// for everyone; the shares only for ordinary accounts.
bool has_slot(const ConnectionTasks &tasks, const SlotCaller &caller, const AcceptLoopLimits &limits) {
  if (tasks.size() >= limits.max_tasks) return false;
  if (caller.elevated) return true;
  const std::size_t ordinary_limit =
      limits.max_tasks > limits.kept_for_elevated ? limits.max_tasks - limits.kept_for_elevated : 0;
  const std::size_t owned = tasks.count_owned();
  if (owned >= ordinary_limit) return false;
  if (tasks.count_owned_by(caller.sid) < limits.max_tasks_per_account) return true;
  // Beyond its share an account (a user with many terminals open) may borrow
  // free slots, as long as a whole share stays free for some other account.
  return ordinary_limit - owned > limits.max_tasks_per_account;
}

}  // namespace

std::optional<SlotCaller> pipe_slot_caller(local_socket &client) {
  auto identity = windows::pipe_client_identity(client.native_handle());
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

namespace {

// Takes clients into `tasks` until a stop is seen or the pipe fails.
asio::awaitable<common::Status> accept_clients(ListeningPipe &pipe, const std::atomic<bool> &stop_requested,
                                               const ConnectionHandler &handler,
                                               const AcceptLoopLimits &limits, const IdentifyCaller &identify,
                                               ConnectionTasks &tasks) {
  const auto executor = co_await asio::this_coro::executor;
  // After a client was taken, the next one already waiting is taken without
  // the wait: a busy service spends its accepts on clients, not on timers.
  bool client_may_wait = false;
  for (;;) {
    if (stop_requested.load(std::memory_order_relaxed)) break;
    auto accepted = client_may_wait ? pipe.accept_client() : ListeningPipe::Accepted{};
    client_may_wait = false;
    if (accepted.state == ListeningPipe::AcceptState::NoClient) {
      const Wake wake = co_await accept_or_tick(pipe, limits.tick);
      if (wake == Wake::Tick) continue;
      if (wake == Wake::ListenError) co_return common::fail(kListenFailed);
      accepted = pipe.accept_client();
    }
    switch (accepted.state) {
      case ListeningPipe::AcceptState::NoClient:
      case ListeningPipe::AcceptState::Retry:
        continue;
      case ListeningPipe::AcceptState::Exhausted:
        co_await pause(limits.exhausted_backoff);
        continue;
      case ListeningPipe::AcceptState::Failed:
        co_return common::fail(kListenFailed);
      case ListeningPipe::AcceptState::Connected:
        break;
    }
    local_socket client = std::move(*accepted.client);
    client_may_wait = true;
    if (auto next = pipe.create_next_instance(); !next) co_return next;
    tasks.remove_finished();
    if (tasks.size() >= limits.max_tasks) {
      // A task that has just closed its pipe may not have reported its end
      // yet, while its client already reconnects: one turn of the run time
      // lets it report, then the count decides.
      co_await asio::post(executor, asio::use_awaitable);
      tasks.remove_finished();
    }
    if (tasks.size() >= limits.max_tasks) continue;  // `client` closes unanswered
    auto caller = identify(client);
    if (!caller || !has_slot(tasks, *caller, limits)) continue;
    // While further clients wait, the task is queued behind the accepting
    // (on another thread where the run time has more than one), so that
    // every waiting client is taken in turn. Otherwise it starts on this
    // thread at once, which answers a lone client soonest.
    const auto start =
        pipe.client_waiting() ? ConnectionTasks::Start::Elsewhere : ConnectionTasks::Start::Here;
    // Elevated callers are counted in the total only.
    std::string owner = caller->elevated ? std::string() : caller->sid;
    tasks.spawn([handler, socket = std::make_shared<local_socket>(std::move(client)),
                 caller = std::move(*caller)]() { return handler(std::move(*socket), caller); },
                std::move(owner), start);
  }
  co_return common::ok();
}

}  // namespace

asio::awaitable<common::Status> run_accept_loop(ListeningPipe &pipe, const std::atomic<bool> &stop_requested,
                                                ConnectionHandler handler, AcceptLoopLimits limits,
                                                IdentifyCaller identify) {
  ConnectionTasks tasks(co_await asio::this_coro::executor);
  common::Status outcome = co_await accept_clients(pipe, stop_requested, handler, limits, identify, tasks);
  // Also when the pipe failed: a task still running would go on using what
  // the caller frees once the loop has ended.
  tasks.abort_all();
  co_await tasks.wait_all();
  co_return outcome;
}

}  // namespace service
