// Waiting for an eventfd under the reactor's reuse of its per-descriptor
// state.
// The first test guards the fixture: should a later Boost no longer hand
// stale readiness on, it fails and says that the second proves nothing.
//
// The fixture provokes the reuse on one thread, with no timing involved:
// the reactor gathers a socket's readiness, a step queued before that
// readiness is handled closes the socket and starts a wait on a duplicate
// of an eventfd (which gets the socket's freed state), and then the
// gathered readiness is delivered.

#include "common/eventfd_wait.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <optional>

namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

struct ReusedReactorState : ::testing::Test {
  asio::io_context io{1};
  asio::local::stream_protocol::socket ready_socket{io};
  int peer = -1;
  int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::optional<Descriptor> watched;
  bool woken = false;

  void SetUp() override {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ready_socket.assign(asio::local::stream_protocol(), pair[0]);
    peer = pair[1];
    ASSERT_GE(event, 0);
    ASSERT_EQ(::write(peer, "x", 1), 1);  // the socket is readable from the start
  }
  void TearDown() override {
    watched.reset();
    ::close(peer);
    ::close(event);
  }

  // In one step: closes the ready socket, watches the eventfd (whose
  // reactor state is the socket's, freed just before) and waits on it.
  static asio::awaitable<void> swap_and_wait(ReusedReactorState &f, bool reading) {
    f.ready_socket.close();
    if (reading) {
      co_await common::wait_signalled(f.event);
    } else {
      f.watched.emplace(f.io, ::dup(f.event));
      co_await f.watched->async_wait(Descriptor::wait_read, asio::use_awaitable);
    }
  }

  // The step is queued behind the reactor's first pass, which gathers the
  // socket's readiness; that readiness is handled after the step.
  void run_swap(bool reading) {
    asio::co_spawn(io, swap_and_wait(*this, reading), [this](std::exception_ptr) { woken = true; });
    for (int i = 0; i < 8; ++i) io.poll();
  }

  void signal() {
    std::uint64_t one = 1;
    ASSERT_EQ(::write(event, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    for (int i = 0; i < 8; ++i) io.poll();
  }
};

TEST_F(ReusedReactorState, ThePlainWaitIsWokenByAnotherDescriptorsReadiness) {
  run_swap(false);
  EXPECT_TRUE(woken);
}

TEST_F(ReusedReactorState, WaitSignalledIgnoresItAndEndsOnTheSignal) {
  run_swap(true);
  EXPECT_FALSE(woken);
  signal();
  EXPECT_TRUE(woken);
  std::uint64_t left = 0;
  EXPECT_EQ(::read(event, &left, sizeof left), -1) << "the wait took the count";
}

// A signal that came before the wait began is not missed.
TEST(WaitSignalled, EndsAtOnceWhenAlreadySignalled) {
  asio::io_context io{1};
  const int event = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  bool woken = false;
  asio::co_spawn(io, common::wait_signalled(event), [&](std::exception_ptr error) { woken = !error; });
  io.poll();
  EXPECT_TRUE(woken);
  ::close(event);
}

}  // namespace
