/*
 * Puts the real pipe session between a test's ssh client and a test sshd. The target side is
 * logged in first, then a Unix socket listens and a thread waits for one desktop, serves it and
 * stores the final status, which result() waits for. The thread owns the target session once
 * started, and until it is joined it alone changes the listener. Clients reach the socket either
 * as a command line built by client() or in process through LibsshDesktop.
 */
#include "support/pipe_relay.h"

#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "common/eventfd_wait.h"
#include "proxy/authenticate.h"
#include "proxy/client_socket.h"
#include "proxy/handshake.h"
#include "proxy/libssh_handles.h"
#include "proxy/serve_pipe.h"
#include "proxy/target_relay.h"
#include "support/limits.h"
#include "support/sshd.h"

namespace test_support {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::vector<CommandResult> run_through_relays(const Sshd &server, const LoginUser &user, int count,
                                              const std::function<std::string(const PipeRelay &)> &command) {
  // Sized before the workers start and never resized, so each can write its own slot without a
  // lock and the results keep the order of the runs.
  std::vector<CommandResult> results(static_cast<std::size_t>(count));
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  // hardware_concurrency may return 0 when unknown; the lower bound then still gives two workers.
  // With 16 threads it gives 8.
  const unsigned at_once = std::max(2u, std::thread::hardware_concurrency() / 2);
  for (unsigned w = 0; w < at_once; ++w) {
    workers.emplace_back([&] {
      // The atomic increment hands each index to exactly one worker. Each worker's last increment
      // goes past count and ends its loop.
      for (int i; (i = next++) < count;) {
        auto &result = results[static_cast<std::size_t>(i)];
        try {
          // A relay of its own for each run, since a relay serves one desktop only. It lives until
          // the command has ended, and its destructor then joins its thread.
          PipeRelay relay(server, user);
          result = shell_command(command(relay));
        } catch (const std::exception &error) {
          // An exception leaving a thread would end the whole program, so a failed setup becomes a
          // result with status -1 and the reason as its text.
          result = {-1, error.what()};
        }
      }
    });
  }
  for (auto &worker : workers) worker.join();
  return results;
}

proxy::TargetSession logged_in_target(const Sshd &server, const LoginUser &user) {
  // One point in time for handshake and login together: what the handshake uses up is no longer
  // there for the login.
  auto deadline = std::chrono::steady_clock::now() + kPeerLimit;
  proxy::TargetClientHandler handler{server.host_key(), std::make_shared<proxy::HostKeySlot>()};
  auto session = run_awaitable(proxy::handshake_target(platform::FileHandle(connect_loopback(server.port())),
                                                       proxy::client_config(), std::move(handler), deadline));
  if (!session) throw std::runtime_error("handshake: " + session.error());
  protocol::Target target{"", "127.0.0.1", server.port(), user.name(), false};
  protocol::Secrets secrets{common::SecretString(user.password()), common::SecretString()};
  auto status = run_awaitable(proxy::authenticate_target(*session, target, secrets, deadline));
  if (!status) throw std::runtime_error("login: " + status.error());
  return std::move(*session);
}

namespace {

sockaddr_un address_of(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

}  // namespace

std::string fd_pass_tool() {
  // Goes from the running program's directory to its sibling: <build>/tests/x leads to
  // <build>/tools/pipe_fd_pass. It does not depend on the current directory.
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "tools" / "pipe_fd_pass").string();
}

// Logs in on the caller's thread before any socket exists, so a failed login throws from the
// constructor.
PipeRelay::PipeRelay(const Sshd &server, const LoginUser &user, proxy::PipeSessionLimits limits)
    : PipeRelay(logged_in_target(server, user), limits) {}

PipeRelay::PipeRelay(proxy::TargetSession target, proxy::PipeSessionLimits limits)
    : socket_path_(dir_.file("pipe")) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = address_of(socket_path_);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listener_, 1) != 0) {
    throw std::runtime_error("listen on " + socket_path_);
  }
  // Started last, when the socket already listens: a client may connect as soon as the constructor
  // returns, and the backlog holds it until serve() accepts.
  thread_ = std::thread(&PipeRelay::serve, this, std::move(target), limits);
}

PipeRelay::~PipeRelay() {
  // Both signals come before the join because the thread may be in either of two waits: cancel_
  // ends the poll for a desktop, revision_ is what the running session was given to watch. Without
  // them the join could last as long as those waits.
  cancel_.signal();
  revision_.signal();
  thread_.join();
  // Read only after the join, as serve() sets it to -1 once it has closed the socket itself.
  if (listener_ >= 0) ::close(listener_);
}

std::string PipeRelay::client(std::string_view program) const {
  // OpenSSH starts the ProxyCommand through $SHELL. Given a socket as its
  // input, as ProxyUseFdpass does, bash at the first level takes itself for
  // an sshd login and runs the caller's ~/.bashrc first, which on a
  // developer's machine can take seconds, or forever; sh runs none.
  return "SHELL=/bin/sh " + std::string(program) + " -F /dev/null -o ProxyUseFdpass=yes -o ProxyCommand='" +
         fd_pass_tool() + " " + socket_path_ +
         "' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes";
}

int PipeRelay::connect_desktop() const {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = address_of(socket_path_);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect to " + socket_path_);
  }
  return fd;
}

std::optional<common::Status> PipeRelay::result(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate covers a session that ended before this call, as well as spurious wakeups. On
  // timeout the returned optional is empty; a stored status stays, so later calls get it again.
  done_.wait_for(lock, limit, [&] { return result_.has_value(); });
  return result_;
}

void PipeRelay::serve(proxy::TargetSession target, proxy::PipeSessionLimits limits) {
  // The desktop is a program the test starts, which may take long to get
  // here on a busy machine; the fixture's end cancels the wait earlier.
  pollfd waits[2] = {{listener_, POLLIN, 0}, {cancel_.fd(), POLLIN, 0}};
  int fd = -1;
  // A timeout or a cancel without a waiting desktop leaves fd at -1, which leads to the "no
  // desktop connected" status below.
  if (::poll(waits, 2, in_ms(kProgramLimit)) > 0 && (waits[0].revents & POLLIN) != 0) {
    fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // One desktop only: a later one finds no listener instead of waiting in
  // its backlog for an answer that never comes.
  ::close(std::exchange(listener_, -1));
  common::Status status = common::fail("no desktop connected");
  if (fd >= 0) {
    proxy::KeyHandle key;
    ssh_key generated = nullptr;
    // A fresh key for each session, made only once a desktop is there. It is passed on as a bare
    // pointer, so `key` has to outlive the run_awaitable call.
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &generated) == SSH_OK) key.reset(generated);
    status = run_awaitable(proxy::serve_pipe_session(platform::FileHandle(fd), key.get(), std::move(target),
                                                     common::wait_signalled(revision_.fd()), limits));
  } else {
    // No session took over the target here, so its connection to the server is ended explicitly.
    target.disconnect(proxy::kTargetDisconnectText);
  }
  std::lock_guard lock(mutex_);
  // Stored under the mutex that result() holds while it checks, so the wakeup cannot fall between
  // its check and its wait.
  result_ = std::move(status);
  done_.notify_all();
}

}  // namespace test_support

namespace test_support {

LibsshDesktop::LibsshDesktop(const PipeRelay &relay) {
  platform::FileHandle socket(relay.connect_desktop());
  proxy::ensure_libssh_ready();
  session_.reset(ssh_new());
  int no = 0;
  // Keeps libssh from reading the user's and the system's ssh configuration, which could change
  // the test's outcome from one machine to another.
  ssh_options_set(session_.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session_.get(), SSH_OPTIONS_HOST, "relay");
  ssh_options_set(session_.get(), SSH_OPTIONS_USER, "desktop");
  // libssh's client keeps waiting on a socket the server has closed during
  // login; the limit ends that wait.
  long limit = 3;
  ssh_options_set(session_.get(), SSH_OPTIONS_TIMEOUT, &limit);
  // The options are set before this and the connect, since ssh_connect acts on them as they stand
  // at that moment.
  if (!proxy::give_socket(session_.get(), socket)) throw std::runtime_error("cannot give the relay's socket");
  if (ssh_connect(session_.get()) != SSH_OK) throw std::runtime_error("connect: " + error());
}

std::string LibsshDesktop::error() const { return ssh_get_error(session_.get()); }

proxy::ChannelHandle LibsshDesktop::open() const {
  proxy::ChannelHandle channel(ssh_channel_new(session_.get()));
  // A refused channel gives an empty handle, not an exception, so a test can check for refusal;
  // error() then has libssh's reason.
  if (ssh_channel_open_session(channel.get()) != SSH_OK) return nullptr;
  return channel;
}

}  // namespace test_support
