#pragma once
// The relay as a desktop meets it: an upstream session logged in to a real
// sshd as a test user, and serve_pipe_session waiting on a local socket for
// one desktop. The real OpenSSH client reaches it with the options of
// client() (a ProxyCommand that hands it the connected socket), a
// libssh client with connect_desktop().

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "platform/paths.h"
#include "proxy/libssh_handles.h"
#include "proxy/pipe_shared.h"
#include "proxy/target_session.h"
#include "support/sshd.h"

namespace test_support {

class PipeRelay {
 public:
  PipeRelay(const Sshd &server, const LoginUser &user, proxy::PipeSessionLimits limits = {});
  // The relay of an upstream session logged in elsewhere.
  explicit PipeRelay(proxy::TargetSession target, proxy::PipeSessionLimits limits = {});
  ~PipeRelay();
  PipeRelay(const PipeRelay &) = delete;
  PipeRelay &operator=(const PipeRelay &) = delete;

  const std::string &socket_path() const { return socket_path_; }
  // The command line of an OpenSSH program (`program`: "ssh", "sftp -b f"…)
  // that reaches the relay, with no user configuration and any host key; put
  // the destination after it.
  std::string client(std::string_view program = "ssh") const;
  // A plain connection to the relay's socket; the caller owns it.
  int connect_desktop() const;
  // Completes the revision watch, as a change of the stored credentials does.
  void change_credentials() { revision_.signal(); }
  // What serve_pipe_session returned, once it has (waits at most `limit`).
  std::optional<common::Status> result(std::chrono::milliseconds limit);

 private:
  void serve(proxy::TargetSession target, proxy::PipeSessionLimits limits);

  support::TempDir dir_;
  std::string socket_path_;
  int listener_ = -1;
  proxy::Wakeup revision_;
  proxy::Wakeup cancel_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<common::Status> result_;
  std::thread thread_;
};

// A libssh client on the relay's socket, past the key exchange (not logged in).
class LibsshDesktop {
 public:
  explicit LibsshDesktop(const PipeRelay &relay);
  ssh_session_struct *get() const { return session_.get(); }
  std::string error() const;
  // A "session" channel, or nothing when the relay refused it.
  proxy::ChannelHandle open() const;

 private:
  proxy::SessionHandle session_;
};

// Runs `count` shell commands, each through a relay of its own to the
// server as the user, several at a time (half the processors, at least
// two), and returns how each ended, in order; a relay that could not log in
// ends its command with status -1 and the error as output. For races that
// take many runs to show, which one after another took minutes.
std::vector<CommandResult> run_through_relays(const Sshd &server, const LoginUser &user, int count,
                                              const std::function<std::string(const PipeRelay &)> &command);

// An upstream session to the server, logged in as the user with its password.
proxy::TargetSession logged_in_target(const Sshd &server, const LoginUser &user);

// The ProxyCommand helper built beside the tests.
std::string fd_pass_tool();

}  // namespace test_support
