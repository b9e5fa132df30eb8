#pragma once
// A real OpenSSH server for tests: started on 127.0.0.1 at a free port with
// its own configuration and host keys in a temporary directory, stopped and
// removed when the object goes. Also a throw-away system user with a password
// that the server can log in (created with useradd/chpasswd, removed with
// userdel). Both need root, as the tests have in CI.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/async.h"
#include "support/limits.h"
#include "support/proxies.h"
#include "support/test_users.h"

namespace test_support {

// Runs a command through /bin/sh and returns its exit status and standard
// output; standard error goes to the test's own.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult shell_command(const std::string &command);

// A throw-away system user (see test_users.h) with a random password, so
// that a server can log it in.
class LoginUser {
 public:
  LoginUser();
  const std::string &name() const { return user_.name(); }
  const std::string &password() const { return password_; }

 private:
  TestUser user_;
  std::string password_;
};

struct SshdOptions {
  // Host key types made with ssh-keygen -t (ed25519, ecdsa, rsa); the first
  // is offered first.
  std::vector<std::string> host_key_types{"ed25519"};
  // Lines appended to the generated sshd_config (they override the defaults
  // below because sshd takes the first value of a keyword: these go first).
  std::vector<std::string> config;
  bool use_pam = false;
  // How long the server may take to say it listens.
  std::chrono::milliseconds start_limit = kPeerLimit;
};

class Sshd {
 public:
  explicit Sshd(SshdOptions options = {});
  ~Sshd();
  Sshd(const Sshd &) = delete;
  Sshd &operator=(const Sshd &) = delete;

  std::uint16_t port() const { return port_; }
  // The server's public host key as OpenSSH text ("<alg> <base64>", no comment).
  std::string host_key(std::string_view type = "ed25519") const;
  std::string host_key_file(std::string_view type = "ed25519") const;
  // Lets the key log in (one OpenSSH public-key line per call).
  void authorize(std::string_view public_key_line) const;
  // The command line of the OpenSSH client straight to this server, logging
  // in with a key of the server's own that it authorizes on first use; put
  // "<user>@<any name>" after it. What a client through the relay is
  // compared with.
  std::string direct_client(std::string_view program = "ssh") const;
  // Everything the server has written to standard error so far (LogLevel DEBUG1).
  std::string log() const;
  // Waits until the log contains the text, at most the given time.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds limit) const;
  const support::TempDir &dir() const { return dir_; }
  // Stops (SIGSTOP) or resumes every process of the server: a server that
  // no longer answers, its connections still open.
  void freeze(bool frozen) const;

 private:
  void start(const SshdOptions &options);
  void read_log();

  support::TempDir dir_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
  int log_fd_ = -1;
  int stop_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string log_;
  bool log_closed_ = false;
};

// Runs one coroutine to completion on a fresh run time of its own.
template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
  support::AsyncRunner runner;
  return runner.run(std::move(task));
}

// How many descriptors this process has open, to show that nothing leaked.
std::size_t open_descriptor_count();

// A text as OpenSSH writes it in its logs and messages: bytes outside ASCII
// (the Chinese disconnect descriptions) as octal escapes.
std::string openssh_escaped(std::string_view text);

// A plain TCP connection to 127.0.0.1:port; the caller owns the descriptor.
int connect_loopback(std::uint16_t port);

}  // namespace test_support
