// The accept loop over a real local socket: the task limit, stop with
// tasks running, stop under a steady stream of clients, and accept errors.

#include "service/accept_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/limits.h"
#include "support/run_ledger.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A listening Unix socket in a fresh directory, standing in for the pipe.
class SocketPipe : public service::ListeningPipe {
 public:
  SocketPipe() {
    dir_ = test_support::make_noted_directory("/tmp/varko-accept-XXXXXX");
    path_ = dir_ + "/pipe";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 256), 0);
  }
  ~SocketPipe() override {
    listener_.reset();
    ::close(fd_);
    test_support::remove_noted_directory(dir_);
  }

  // The loop's executor, for the readiness wait and the accepted sockets.
  void attach(asio::io_context &io) {
    listener_.emplace(io, ::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    io_ = &io;
  }

  asio::awaitable<bool> wait_for_client() override {
    auto [error] = co_await listener_->async_wait(asio::posix::stream_descriptor::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
    co_return !error;
  }

  Accepted accept_client() override {
    std::unique_lock lock(scripted_mutex);
    if (!scripted.empty()) {
      auto state = scripted.front();
      scripted.pop_front();
      if (state != AcceptState::Connected) return {state, std::nullopt};
    }
    lock.unlock();
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      return {AcceptState::Connected,
              asio::local::stream_protocol::socket(*io_, asio::local::stream_protocol(), client)};
    }
    return {errno == EAGAIN ? AcceptState::NoClient : AcceptState::Failed, std::nullopt};
  }

  bool client_waiting() override {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
  }

  common::Status create_next_instance() override {
    ++instances_created;
    if (fail_next_instance) return common::fail("无法创建服务管道");
    return common::ok();
  }

  // A connected client socket (blocking).
  int connect_client() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }

  void script(std::deque<AcceptState> states) {
    std::lock_guard lock(scripted_mutex);
    scripted = std::move(states);
  }

  std::mutex scripted_mutex;
  std::deque<AcceptState> scripted;  // answers given before the real accept
  std::atomic<int> instances_created{0};
  bool fail_next_instance = false;

 private:
  std::string dir_, path_;
  int fd_ = -1;
  std::optional<asio::posix::stream_descriptor> listener_;
  asio::io_context *io_ = nullptr;
};

// Reads what a served client gets first: 1 (served), 0 (closed unanswered).
ssize_t first_read(int fd) {
  char byte = 0;
  return ::read(fd, &byte, 1);
}

struct Counters {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::mutex mutex;
  std::vector<std::string> served_as;  // each task's caller, "*" marking elevated
};

// Greets the client with one byte, then waits for it to close; ends when
// cancelled as well.
service::ConnectionHandler greeting_handler(Counters &counters) {
  return [&counters](asio::local::stream_protocol::socket client,
                     service::SlotCaller caller) -> asio::awaitable<void> {
    ++counters.started;
    {
      std::lock_guard lock(counters.mutex);
      counters.served_as.push_back(caller.sid + (caller.elevated ? "*" : ""));
    }
    struct Ended {
      Counters &c;
      ~Ended() { ++c.ended; }
    } ended{counters};
    char byte = 'x';
    co_await asio::async_write(client, asio::buffer(&byte, 1), asio::use_awaitable);
    co_await asio::async_read(client, asio::buffer(&byte, 1), asio::use_awaitable);
  };
}

class AcceptLoop : public testing::Test {
 protected:
  void start(service::ConnectionHandler handler, service::AcceptLoopLimits limits = {},
             service::IdentifyCaller identify = service::pipe_slot_caller) {
    pipe_.attach(io_);
    outcome_ = asio::co_spawn(
        io_, service::run_accept_loop(pipe_, stop_, std::move(handler), limits, std::move(identify)),
        asio::use_future);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  common::Status finish() {
    EXPECT_EQ(outcome_.wait_for(test_support::kPeerLimit), std::future_status::ready);
    return outcome_.get();
  }
  void TearDown() override {
    stop_ = true;
    if (outcome_.valid()) outcome_.wait_for(test_support::kPeerLimit);
    io_.stop();
    for (auto &t : threads_) t.join();
    for (int fd : clients_) ::close(fd);
  }
  int client() {
    int fd = pipe_.connect_client();
    clients_.push_back(fd);
    return fd;
  }

  asio::io_context io_;
  SocketPipe pipe_;
  std::atomic<bool> stop_{false};
  std::future<common::Status> outcome_;
  std::vector<std::thread> threads_;
  std::vector<int> clients_;
};

TEST_F(AcceptLoop, SixtyFifthClientIsClosedUnansweredUntilATaskEnds) {
  Counters counters;
  start(greeting_handler(counters));
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(client());
    ASSERT_EQ(first_read(held.back()), 1) << "client " << i;
  }
  int refused = client();
  EXPECT_EQ(first_read(refused), 0);  // closed without a byte

  // One served client leaves; once its task has ended the next client is
  // served again (the loop learns of the end a moment after the task's
  // last statement, so a client in between may still be refused).
  ::shutdown(held[0], SHUT_WR);
  bool served = false;
  for (int attempt = 0; attempt < 1000 && !served; ++attempt) served = first_read(client()) == 1;
  EXPECT_TRUE(served);
  EXPECT_EQ(counters.started.load(), 65);
  stop_ = true;
  EXPECT_TRUE(finish().has_value());
}

// Each ordinary account gets its share, ordinary accounts together leave
// room for elevated callers, the total holds for everyone, and a client
// that cannot be identified is not served. The identities are scripted in
// the order the clients connect.
TEST_F(AcceptLoop, EachAccountGetsItsShareAndElevatedCallersKeepTheirRoom) {
  std::mutex mutex;
  std::deque<std::optional<service::SlotCaller>> callers;
  auto identify = [&](asio::local::stream_protocol::socket &) {
    std::lock_guard lock(mutex);
    auto next = callers.front();
    callers.pop_front();
    return next;
  };
  Counters counters;
  start(greeting_handler(counters), {.max_tasks = 8, .max_tasks_per_account = 3, .kept_for_elevated = 2},
        identify);
  const service::SlotCaller alice{"S-1-5-21-1-2-3-1001", false}, bob{"S-1-5-21-1-2-3-1002", false},
      carol{"S-1-5-21-1-2-3-1003", false}, admin{"S-1-5-21-1-2-3-1001", true};
  const struct {
    std::optional<service::SlotCaller> caller;
    ssize_t first_read;  // 1 served, 0 closed unanswered
  } arrivals[] = {
      {alice, 1},        {alice, 1}, {alice, 1}, {alice, 0},  // alice's share is 3
      {bob, 1},          {bob, 1},   {bob, 1},                // ordinary accounts: 6 of 8
      {carol, 0},                                             // the last 2 are kept for elevated callers
      {std::nullopt, 0},                                      // nobody known at the other end
      {admin, 1},        {admin, 1}, {admin, 0},              // the total is 8 for everyone
  };
  int n = 0;
  for (const auto &arrival : arrivals) {
    {
      std::lock_guard lock(mutex);
      callers.push_back(arrival.caller);
    }
    EXPECT_EQ(first_read(client()), arrival.first_read) << "arrival " << n++;
  }
  EXPECT_EQ(counters.started.load(), 8);
  // Each task is handed the caller its slot was counted for.
  std::vector<std::string> expected;
  for (const auto &arrival : arrivals) {
    if (arrival.first_read == 1)
      expected.push_back(arrival.caller->sid + (arrival.caller->elevated ? "*" : ""));
  }
  {
    std::lock_guard lock(counters.mutex);
    EXPECT_EQ(counters.served_as, expected);
  }
  stop_ = true;
  EXPECT_TRUE(finish().has_value());
}

// Alone, an account may go beyond its share (many terminals of one user),
// but a whole share always stays free for the next account.
TEST_F(AcceptLoop, AnAccountBorrowsBeyondItsShareWhileAShareStaysFree) {
  std::mutex mutex;
  std::deque<service::SlotCaller> callers;
  auto identify = [&](asio::local::stream_protocol::socket &) -> std::optional<service::SlotCaller> {
    std::lock_guard lock(mutex);
    auto next = callers.front();
    callers.pop_front();
    return next;
  };
  Counters counters;
  start(greeting_handler(counters), {.max_tasks = 12, .max_tasks_per_account = 2, .kept_for_elevated = 2},
        identify);
  const service::SlotCaller alice{"S-1-5-21-1-2-3-1001", false}, bob{"S-1-5-21-1-2-3-1002", false},
      carol{"S-1-5-21-1-2-3-1003", false};
  const struct {
    service::SlotCaller caller;
    int count;
    ssize_t first_read;
  } arrivals[] = {
      {alice, 8, 1},  // 10 ordinary slots, 2 kept for another account
      {alice, 1, 0},
      {bob, 2, 1},    // the kept share
      {carol, 1, 0},  // ordinary slots all held
  };
  for (const auto &arrival : arrivals) {
    for (int i = 0; i < arrival.count; ++i) {
      {
        std::lock_guard lock(mutex);
        callers.push_back(arrival.caller);
      }
      EXPECT_EQ(first_read(client()), arrival.first_read) << arrival.caller.sid << " #" << i;
    }
  }
  EXPECT_EQ(counters.started.load(), 10);
  stop_ = true;
  EXPECT_TRUE(finish().has_value());
}

TEST_F(AcceptLoop, StopAbortsEveryTaskAndWaitsForItsEnd) {
  Counters counters;
  start(greeting_handler(counters), {.tick = 10ms});
  for (int i = 0; i < 10; ++i) ASSERT_EQ(first_read(client()), 1);
  stop_ = true;
  auto outcome = finish();
  EXPECT_TRUE(outcome.has_value());
  // Every task had ended when the loop reported its end.
  EXPECT_EQ(counters.started.load(), 10);
  EXPECT_EQ(counters.ended.load(), 10);
}

TEST_F(AcceptLoop, ArrivingClientsCannotPostponeAStop) {
  // A tick far away: only clients wake the loop, and the stop must still be
  // seen after one of them.
  Counters counters;
  start(greeting_handler(counters), {.tick = std::chrono::hours(1)});
  ASSERT_EQ(first_read(client()), 1);
  stop_ = true;
  client();
  EXPECT_TRUE(finish().has_value());
}

TEST_F(AcceptLoop, TransientAcceptErrorsAreRetriedAndAFailedListenerEndsTheLoop) {
  using S = service::ListeningPipe::AcceptState;
  pipe_.script({S::Retry, S::Exhausted, S::NoClient});
  Counters counters;
  start(greeting_handler(counters), {.exhausted_backoff = 1ms});
  // Each scripted answer costs one wake-up of a waiting client; it is then
  // served.
  EXPECT_EQ(first_read(client()), 1);
  pipe_.script({S::Failed});
  client();
  auto outcome = finish();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "服务管道监听失败");
  // The served client's task ended before the loop did.
  EXPECT_EQ(counters.ended.load(), counters.started.load());
}

TEST_F(AcceptLoop, FailureToMakeTheNextInstanceEndsTheLoopAndClosesTheClient) {
  pipe_.fail_next_instance = true;
  Counters counters;
  start(greeting_handler(counters));
  int fd = client();
  auto outcome = finish();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "无法创建服务管道");
  EXPECT_EQ(first_read(fd), 0);
  EXPECT_EQ(counters.started.load(), 0);
}

}  // namespace
