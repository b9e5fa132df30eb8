#pragma once
// The authenticated upstream SSH session to a target server.
//
// Threading model: libssh sessions are not thread-safe, so a TargetSession
// is used by one thread at a time and never concurrently. It runs libssh in
// non-blocking mode: whoever owns it drives it from its own event loop
// (Boost.Asio coroutines on one executor here; the relay's single upstream
// thread later), waiting on the session's socket for progress. The connect
// attempt owns it while it handshakes and authenticates; on success it is
// moved to the caller, who may hand it to another thread (a move is a clean
// hand-over: nothing of the session stays behind). Other tasks reach it only through
// its owner, e.g. a bounded queue toward the desktop-facing session or an
// asynchronous lock held around a channel open and the final disconnect.

#include <chrono>
#include <memory>
#include <string_view>

#include "proxy/host_key.h"
#include "proxy/target_config.h"

struct ssh_session_struct;

namespace proxy {

class TargetSession {
 public:
  TargetSession() = default;
  // Takes ownership of a libssh session, which owns its socket (see
  // client_socket.h).
  TargetSession(ssh_session_struct *session, std::shared_ptr<const TargetClientConfig> config,
                TargetClientHandler handler);
  TargetSession(TargetSession &&other) noexcept;
  TargetSession &operator=(TargetSession &&other) noexcept;
  TargetSession(const TargetSession &) = delete;
  TargetSession &operator=(const TargetSession &) = delete;
  // Dropping a session closes its socket without a disconnect message.
  ~TargetSession();

  bool valid() const { return session_ != nullptr; }
  ssh_session_struct *native() const { return session_; }
  const TargetClientConfig &config() const { return *config_; }
  const TargetClientHandler &handler() const { return handler_; }

  // Sends one "keepalive@openssh.com" global request that asks for a reply
  // (see KeepAlive for when), unless an earlier one is still unanswered; the
  // owner's count goes on regardless, which is what ends a dead connection.
  common::Status send_keepalive();

  // Sends the SSH disconnect message and closes the connection. libssh 0.10
  // always sends reason 11 (disconnect by application) with an empty
  // language tag; the description is ours. Failures are ignored by design:
  // the session is over either way. The session is released afterwards;
  // libssh frees every channel of the session here (and when the session is
  // dropped): channel handles must be released before.
  // Waits at most `flush_limit` for earlier output to leave first.
  void disconnect(std::string_view description,
                  std::chrono::milliseconds flush_limit = std::chrono::milliseconds(1000));

 private:
  void release() noexcept;

  ssh_session_struct *session_ = nullptr;
  std::shared_ptr<const TargetClientConfig> config_;
  TargetClientHandler handler_;
};

// The keep-alive of an upstream session, kept by the session's owner: after
// `interval` without anything received from the server a keep-alive request
// is due; when the timer fires with more than `limit` of them unanswered the
// session has timed out. Pure bookkeeping so that the owner's loop decides
// when to send.
class KeepAlive {
 public:
  enum class Action { None, Send, TimedOut };
  KeepAlive(std::chrono::steady_clock::duration interval, unsigned limit,
            std::chrono::steady_clock::time_point now);
  void received(std::chrono::steady_clock::time_point now);
  // What to do now; Send also restarts the timer and counts the request.
  Action on_timer(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point next_due() const { return due_; }

 private:
  std::chrono::steady_clock::duration interval_;
  unsigned limit_;
  unsigned unanswered_ = 0;
  std::chrono::steady_clock::time_point due_;
};

}  // namespace proxy
