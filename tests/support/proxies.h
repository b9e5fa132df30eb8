#pragma once
// Real peers for network tests, each started by the test on 127.0.0.1 only
// and stopped (by its own pid) when the fixture is dropped: tinyproxy (HTTP
// CONNECT, optionally with Basic credentials), microsocks (SOCKS5, optionally
// with user and password), stunnel in front of a tinyproxy (an HTTPS proxy)
// with certificates from a test CA, an echo server as the target, a scripted
// in-process peer for replies no real proxy sends, and a listener that never
// answers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/limits.h"

namespace support {

using namespace std::chrono_literals;

// A directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  void write(const std::string &name, const std::string &contents) const;

 private:
  std::string path_;
};

// A child process, killed and reaped when dropped.
class Daemon {
 public:
  // Starts argv[0] (searched in PATH) with its output sent to `log_path`.
  Daemon(const std::vector<std::string> &argv, const std::string &log_path);
  ~Daemon();
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();
// Polls until something accepts on 127.0.0.1:port or `limit` passes.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit = test_support::kPeerLimit);
// Runs a command line through /bin/sh; true on exit status 0.
bool run_command(const std::string &command);

struct Credentials {
  std::string user;
  std::string password;
};

class Tinyproxy {
 public:
  explicit Tinyproxy(std::optional<Credentials> basic_auth = std::nullopt);
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

class Microsocks {
 public:
  explicit Microsocks(std::optional<Credentials> credentials = std::nullopt);
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

// A certificate authority made with the openssl tool, and server
// certificates it issues (EC P-256).
class TestCa {
 public:
  TestCa();
  const std::string &cert_path() const { return cert_; }
  // Issues a certificate with the given subject alternative names, such as
  // "DNS:localhost,IP:127.0.0.1", and common name (`name` when empty);
  // returns the paths of certificate and key.
  std::pair<std::string, std::string> issue(const std::string &name, const std::string &subject_alt_names,
                                            const std::string &common_name = "");

 private:
  TempDir dir_;
  std::string cert_;
  std::string key_;
};

// stunnel accepting TLS on its own port and passing the plain bytes to
// 127.0.0.1:`backend_port`.
class Stunnel {
 public:
  Stunnel(const std::string &cert_path, const std::string &key_path, std::uint16_t backend_port);
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

// An in-process TCP server on 127.0.0.1 that runs `session` on a thread of
// its own for every accepted connection (the descriptor is closed after it).
class ScriptedServer {
 public:
  using Session = std::function<void(int fd)>;
  explicit ScriptedServer(Session session);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer &) = delete;
  ScriptedServer &operator=(const ScriptedServer &) = delete;
  std::uint16_t port() const { return port_; }
  int accepted() const;

 private:
  void accept_loop();
  Session session_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> sessions_;
  std::vector<int> open_fds_;
  int accepted_ = 0;
  bool stopping_ = false;
};

// Blocking helpers for sessions of a ScriptedServer.
std::string read_until(int fd, const std::string &terminator, std::size_t limit = 65536);
std::string read_exactly(int fd, std::size_t count);
void write_all(int fd, const std::string &bytes);

// Echoes every byte back and half-closes when its peer half-closes.
class EchoServer : public ScriptedServer {
 public:
  EchoServer();
};

// A slow proxy: a front on 127.0.0.1 that reads each client's proxy request
// and holds it until `together` clients are held at once (a client that
// hangs up meanwhile is no longer held), then hands each of those on to the
// proxy at `backend_port` (a real one), request first, and relays both ways
// until either side ends. A client that comes alone waits at the front for
// as long as it is willing to, or until `limit`, when the front closes it.
class HoldingProxy {
 public:
  HoldingProxy(std::uint16_t backend_port, std::size_t together,
               std::chrono::milliseconds limit = test_support::kPeerLimit);
  ~HoldingProxy();
  HoldingProxy(const HoldingProxy &) = delete;
  HoldingProxy &operator=(const HoldingProxy &) = delete;
  std::uint16_t port() const { return server_->port(); }
  // The most clients that were held at one time.
  std::size_t most_held() const;

 private:
  struct Hold;  // shared with the sessions
  std::shared_ptr<Hold> hold_;
  std::unique_ptr<ScriptedServer> server_;
};

// Whether the peer of `fd` has hung up; what it sent meanwhile is read and
// dropped. Does not wait.
bool peer_hung_up(int fd);

// Listens on 127.0.0.1 and never accepts or answers: connections complete in
// the kernel and then stay silent.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace support
