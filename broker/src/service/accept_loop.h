#pragma once
// The service's accept loop: wait for a pipe client or a tick, hand each
// client to a connection task while fewer than the limit run, and at stop
// abort the tasks and wait for them.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "common/result.h"

namespace service {

// What the loop needs of the pipe's listening instance.
class ListeningPipe {
 public:
  enum class AcceptState {
    Connected,  // `client` holds the connected instance
    NoClient,   // the wake-up found nobody waiting
    Retry,      // a client gave up or the call was interrupted
    Exhausted,  // out of descriptors or memory for now: back off, then retry
    Failed,     // the listening instance is unusable
  };
  struct Accepted {
    AcceptState state = AcceptState::NoClient;
    std::optional<boost::asio::local::stream_protocol::socket> client;  // when Connected
  };

  virtual ~ListeningPipe() = default;
  // Completes when a client may be waiting (true) or the listening instance
  // failed (false). Cancellable.
  virtual boost::asio::awaitable<bool> wait_for_client() = 0;
  // Takes a waiting client without blocking.
  virtual Accepted accept_client() = 0;
  // Makes the instance for the next client before the current one is
  // served.
  virtual common::Status create_next_instance() = 0;
};

struct AcceptLoopLimits {
  std::chrono::milliseconds tick = std::chrono::milliseconds(250);
  std::size_t max_tasks = 64;
  std::chrono::milliseconds exhausted_backoff = std::chrono::milliseconds(50);
};

using ConnectionHandler =
    std::function<boost::asio::awaitable<void>(boost::asio::local::stream_protocol::socket client)>;

// Runs until `stop_requested` is seen; succeeds after every task has ended.
// A stop is seen on every pass, so clients that keep arriving cannot
// postpone it.
boost::asio::awaitable<common::Status> run_accept_loop(ListeningPipe &pipe,
                                                       const std::atomic<bool> &stop_requested,
                                                       ConnectionHandler handler,
                                                       AcceptLoopLimits limits = {});

}  // namespace service
