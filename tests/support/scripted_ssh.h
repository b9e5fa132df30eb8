#pragma once
// An SSH server in the test process (libssh's server side) whose user
// authentication follows a script, for what a stock OpenSSH server will not
// do on request: accept "none", ask keyboard-interactive questions of any
// number and echo flag in several rounds, or advertise a chosen set of
// signature algorithms. Listens on 127.0.0.1 at a free port and serves one
// connection at a time on its own thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/limits.h"

namespace test_support {

struct ScriptedPrompt {
  std::string text;
  bool echo = false;
};

struct ScriptedSshOptions {
  bool accept_none = false;
  // Methods named in the answer to "none" (libssh's SSH_AUTH_METHOD_* bits).
  int methods = 0;
  // Keyboard-interactive: one information request per round; the login
  // succeeds once every round is answered.
  std::vector<std::vector<ScriptedPrompt>> rounds{};
  // Signature algorithms the server accepts and lists in "server-sig-algs";
  // empty keeps libssh's default.
  std::string public_key_types{};
  // Never answers a password request (a server that hangs mid-login).
  bool stall_password = false;
  // After the login, never answers a channel open (the session stays up).
  bool stall_channel_open = false;
  // After the login, confirms a channel open only once confirm_held_open()
  // is called; records "channel confirmed", then "channel closed" once the
  // client closes it (or "channel left open" when it has not within
  // kPeerLimit).
  bool hold_channel_open = false;
  // After the login, accepts a channel and answers its first request with
  // success, then sends this many exit statuses (1, 2, ...), end of data and
  // close; records "reported".
  int exit_reports = 0;
};

class ScriptedSshServer {
 public:
  explicit ScriptedSshServer(ScriptedSshOptions options);
  ~ScriptedSshServer();
  ScriptedSshServer(const ScriptedSshServer &) = delete;
  ScriptedSshServer &operator=(const ScriptedSshServer &) = delete;

  std::uint16_t port() const { return port_; }
  const std::string &host_key() const { return host_key_; }
  // What clients did, one line per step: "none", "password", "publickey ok",
  // "answers <n>: a|b|...", "success", "channel open", "closed" (the client went away).
  std::vector<std::string> events() const;
  bool wait_for_event(const std::string &event, std::chrono::milliseconds limit) const;
  void confirm_held_open() const;

 private:
  void serve();
  void serve_one(void *session);
  void record(std::string event);
  void confirm_when_released(void *message);

  ScriptedSshOptions options_;
  void *bind_ = nullptr;
  std::uint16_t port_ = 0;
  std::string host_key_;
  int stop_fd_ = -1;
  int release_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

}  // namespace test_support
