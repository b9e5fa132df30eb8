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
#include <string>

#include "common/result.h"
#include "windows/token_identity.h"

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
  // Whether another client waits to be taken, looked at without waiting.
  virtual bool client_waiting() = 0;
  // Makes the instance for the next client before the current one is
  // served.
  virtual common::Status create_next_instance() = 0;
};

struct AcceptLoopLimits {
  std::chrono::milliseconds tick = std::chrono::milliseconds(250);
  std::size_t max_tasks = 64;
  // One ordinary account's share of max_tasks: an account that keeps
  // connections open (idle, or never reading its replies) holds this many
  // at least, and more only while a whole share stays free for others, so
  // it cannot shut every other account out.
  std::size_t max_tasks_per_account = 16;
  // Slots ordinary accounts together leave free, so that an elevated caller
  // (the approval tool, the installer's health check) always finds one.
  std::size_t kept_for_elevated = 8;
  std::chrono::milliseconds exhausted_backoff = std::chrono::milliseconds(50);
};

// Who is at the other end of a new connection, for its share of the slots:
// the identity the handler serves it as, taken once.
using SlotCaller = windows::TokenIdentity;

// Empty when the peer cannot be identified: it would get no reply anyway.
using IdentifyCaller =
    std::function<std::optional<SlotCaller>(boost::asio::local::stream_protocol::socket &client)>;

// The identity the kernel recorded for the pipe client.
std::optional<SlotCaller> pipe_slot_caller(boost::asio::local::stream_protocol::socket &client);

// Serves one taken client; `caller` is who it was identified as, so the
// handler need not ask the kernel again.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(
    boost::asio::local::stream_protocol::socket client, SlotCaller caller)>;

// Runs until `stop_requested` is seen (success) or the pipe fails, and
// returns only after every task has ended.
// A stop is seen on every pass, so clients that keep arriving cannot
// postpone it. A client beyond the total, beyond its account's share, or
// that cannot be identified is closed unanswered.
boost::asio::awaitable<common::Status> run_accept_loop(ListeningPipe &pipe,
                                                       const std::atomic<bool> &stop_requested,
                                                       ConnectionHandler handler,
                                                       AcceptLoopLimits limits = {},
                                                       IdentifyCaller identify = pipe_slot_caller);

}  // namespace service
