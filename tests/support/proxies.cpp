#include "support/proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "support/run_ledger.h"

namespace support {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening socket on 127.0.0.1 with a port chosen by the kernel.
int listen_on_loopback(std::uint16_t &port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  // Port 0 asks the kernel to choose; getsockname below reads back what it chose.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Whether process `pid` holds the socket listening on 127.0.0.1:port.
bool listens_on(pid_t pid, std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, skip;
    fields >> slot >> address >> remote >> state;
    // State 0A is LISTEN; connections from the same local port have other states.
    if (address != local || state != "0A") continue;
    for (int i = 0; i < 5; ++i) fields >> skip;  // queues, timer, retransmits, uid, timeout
    fields >> inode;
  }
  if (inode.empty()) return false;
  std::error_code error;
  for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    // A socket descriptor links to "socket:[<inode>]", which ties the table's entry to this
    // process.
    if (std::filesystem::read_symlink(fd.path(), error).string() == "socket:[" + inode + "]") return true;
  }
  return false;
}

// Whether child `pid` has ended, leaving it for its Daemon to reap: reaped
// here, its number could name another process by the time that kills it.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  // With WNOHANG waitid also returns 0 when the child still runs; only si_pid, zero from the
  // start, tells the two apart. WNOWAIT leaves the child unreaped.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Starts the daemon that `argv_for` gives for a free port and waits until
// it listens there itself: a port free a moment ago may have been taken by
// another test's server meanwhile, whose answer would pass for the
// daemon's, so then another port is tried.
std::unique_ptr<Daemon> start_on_free_port(
    std::uint16_t &port, const TempDir &dir,
    const std::function<std::vector<std::string>(std::uint16_t)> &argv_for) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    auto daemon = std::make_unique<Daemon>(argv_for(port), dir.file("output.log"));
    const pid_t pid = daemon->pid();
    // The wait also stops when the daemon ends, for example because its port was taken, so the
    // port is checked once more. A daemon that failed is killed and reaped at the end of the
    // round, before the next one starts.
    if (test_support::eventually([&] { return listens_on(pid, port) || has_ended(pid); }) &&
        listens_on(pid, port))
      return daemon;
  }
  throw std::runtime_error(argv_for(port)[0] + " did not start listening");
}

}  // namespace

TempDir::TempDir() {
  path_ = test_support::make_noted_directory("/tmp/varko-net-XXXXXX");
  if (path_.empty()) throw std::runtime_error("mkdtemp failed");
}

TempDir::~TempDir() { test_support::remove_noted_directory(path_); }

void TempDir::write(const std::string &name, const std::string &contents) const {
  std::ofstream(file(name), std::ios::binary) << contents;
}

Daemon::Daemon(const std::vector<std::string> &argv, const std::string &log_path) {
  std::vector<char *> args;
  // The pointers lead into the strings of argv, which execvp only reads; the list must end with a
  // null pointer.
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // Taken before the fork: if the parent dies before the child has asked for its death signal,
  // that signal does not come, and the changed parent id is the only sign.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that crashes must not leave its peers running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Without a log the daemon still runs, with the output it inherited.
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Daemon::~Daemon() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  // A signal can interrupt the wait, and giving up then would leave a zombie. Until it is reaped
  // the child keeps its number, so the kill above cannot hit another process.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// The port is only known to have been free a moment ago: nothing reserves it once the socket is
// closed.
std::uint16_t free_port() {
  std::uint16_t port = 0;
  ::close(listen_on_loopback(port));
  return port;
}

// Any listener on the port counts, whoever owns it; start_on_free_port() asks for the owner as
// well.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(5ms);  // a daemon starting up; not a test delay
  }
  return false;
}

// Goes through the shell, so quoting and redirections in the command count; true only for exit
// status 0.
bool run_command(const std::string &command) { return std::system(command.c_str()) == 0; }

Tinyproxy::Tinyproxy(std::optional<Credentials> basic_auth) {
  // The configuration names the port, so it is written anew for each port tried. With -d tinyproxy
  // stays in the foreground, and the process started is the one that listens.
  daemon_ = start_on_free_port(port_, dir_, [&](std::uint16_t port) {
    std::string config = "Port " + std::to_string(port) +
                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nAllow 127.0.0.1\nLogLevel Error\n";
    if (basic_auth) config += "BasicAuth " + basic_auth->user + " " + basic_auth->password + "\n";
    dir_.write("tinyproxy.conf", config);
    return std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")};
  });
}

Microsocks::Microsocks(std::optional<Credentials> credentials) {
  daemon_ = start_on_free_port(port_, dir_, [&](std::uint16_t port) {
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    // Without credentials microsocks gets neither option and asks its clients for none.
    if (credentials) argv.insert(argv.end(), {"-u", credentials->user, "-P", credentials->password});
    return argv;
  });
}

TestCa::TestCa() : cert_(dir_.file("ca.pem")), key_(dir_.file("ca.key")) {
  // -nodes leaves the key unencrypted, so that issue() can sign with it without a passphrase
  // prompt.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key_ + " -out " +
      cert_ +
      " -days 2 -subj '/CN=Varko Test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null";
  if (!run_command(command)) throw std::runtime_error("cannot make the test CA");
}

std::pair<std::string, std::string> TestCa::issue(const std::string &name,
                                                  const std::string &subject_alt_names,
                                                  const std::string &common_name) {
  const std::string key = dir_.file(name + ".key"), csr = dir_.file(name + ".csr"),
                    cert = dir_.file(name + ".pem");
  dir_.write(name + ".ext", "subjectAltName=" + subject_alt_names +
                                "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
  // The first command makes the key and a signing request, the second signs it with the CA. The
  // extensions come from the .ext file at the signing.
  const std::string command =
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key + " -out " +
      csr + " -subj '/CN=" + (common_name.empty() ? name : common_name) +
      "' 2>/dev/null && openssl x509 -req -in " + csr + " -CA " + cert_ + " -CAkey " + key_ +
      " -CAcreateserial -days 2 -out " + cert + " -extfile " + dir_.file(name + ".ext") + " 2>/dev/null";
  if (!run_command(command)) throw std::runtime_error("cannot issue a test certificate");
  return {cert, key};
}

// Ends TLS with the given certificate and passes the plain bytes to the backend port. "foreground
// = yes" keeps the process that was started as the listener, and the empty "pid" means no pid
// file.
Stunnel::Stunnel(const std::string &cert_path, const std::string &key_path, std::uint16_t backend_port) {
  daemon_ = start_on_free_port(port_, dir_, [&](std::uint16_t port) {
    dir_.write("stunnel.conf",
               "foreground = yes\npid =\ndebug = 3\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                   "\nconnect = 127.0.0.1:" + std::to_string(backend_port) + "\ncert = " + cert_path +
                   "\nkey = " + key_path + "\n");
    return std::vector<std::string>{"stunnel4", dir_.file("stunnel.conf")};
  });
}

ScriptedServer::ScriptedServer(Session session) : session_(std::move(session)) {
  listener_ = listen_on_loopback(port_);
  // Started last, since the thread uses the listener at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

void ScriptedServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken only after accept returns: held during the wait, it would lock out accepted() and the
    // destructor.
    std::lock_guard lock(mutex_);
    // A connection can arrive just as the server stops; it is closed here and gets no session.
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ++accepted_;
    // Listed before its session starts, so that the destructor can wake a session blocked on this
    // socket.
    open_fds_.push_back(fd);
    sessions_.emplace_back([this, fd] {
      session_(fd);
      std::lock_guard inner(mutex_);
      // Taken off the list before the close and under the same lock: otherwise the destructor
      // could shut down another socket that had been given the number meanwhile. The session
      // function must leave the closing to this thread.
      std::erase(open_fds_, fd);
      ::close(fd);
    });
  }
}

int ScriptedServer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
    // A session blocked in recv now sees the end of its stream and can return.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The acceptor goes first, as it alone adds to sessions_. The joins are outside the lock because
  // ending sessions and the acceptor need it.
  acceptor_.join();
  for (auto &t : sessions_) t.join();
  ::close(listener_);
}

// Reads byte by byte so that nothing behind the terminator is taken from the socket; it stays for
// the next reader. At the limit, at the end of the stream or on an error the text comes back
// without the terminator, which callers have to check.
std::string read_until(int fd, const std::string &terminator, std::size_t limit) {
  std::string out;
  char c;
  while (out.size() < limit && !out.ends_with(terminator) && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
  return out;
}

// The result is shorter than `count` when the stream ends or fails first.
std::string read_exactly(int fd, std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::recv(fd, out.data() + done, count - done, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

void write_all(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error, where SIGPIPE would end the test
    // program. The rest is then dropped without a word to the caller.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Sends everything back until the client ends its side, then ends its own, so the client reads the
// whole echo and then the end of the stream.
EchoServer::EchoServer()
    : ScriptedServer([](int fd) {
        char buffer[16384];
        for (;;) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          write_all(fd, std::string(buffer, static_cast<std::size_t>(n)));
        }
        ::shutdown(fd, SHUT_WR);
      }) {}

// The end of a stream shows only behind the bytes still waiting, so these are read and thrown
// away. No data for now, or an interrupted call, means that the peer is still there.
bool peer_hung_up(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

namespace {

// A connection to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Copies each side's bytes to the other until either side ends.
void relay(int a, int b) {
  // Hang-ups and errors are also answered with a recv, which returns 0 or less and ends the loop;
  // ignored, they would make poll return at once for ever.
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buffer[16384];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      write_all(fds[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace

// The gate shared by all sessions of one HoldingProxy; the mutex guards its counters. `releases`
// numbers the groups let go, so that a waiter can tell that its own group was completed even if
// new clients are held by the time it wakes.
struct HoldingProxy::Hold {
  Hold(std::size_t together, std::chrono::milliseconds limit) : together(together), limit(limit) {}

  // True once `together` clients are held with this one; false when its
  // client hung up, the limit passed or the front stops first.
  bool wait_for_company(int fd) {
    std::unique_lock lock(mutex);
    const std::uint64_t mine = releases;
    most = std::max(most, ++held);
    // With `together` 3, two clients wait having noted releases 0; the third sets held to 0 and
    // releases to 1, and all three return true. The count starts again for the next group.
    if (held >= together) {
      held = 0;
      ++releases;
      changed.notify_all();
      return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Woken by a release or the stop; looks for a hang-up in between.
      changed.wait_for(lock, 20ms);
      // Comes before the other checks: a release has already set held to 0, and taking this client
      // off again would wrap the unsigned count or miscount the next group.
      if (releases != mine) return true;
      if (stopping || std::chrono::steady_clock::now() >= deadline || peer_hung_up(fd)) {
        --held;
        return false;
      }
    }
  }

  const std::size_t together;
  const std::chrono::milliseconds limit;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t held = 0;
  std::size_t most = 0;
  std::uint64_t releases = 0;
  bool stopping = false;
};

HoldingProxy::HoldingProxy(std::uint16_t backend_port, std::size_t together, std::chrono::milliseconds limit)
    : hold_(std::make_shared<Hold>(together, limit)) {
  // The session function shares ownership of the gate. A client whose request head is incomplete
  // or whose wait fails is closed without an answer.
  server_ = std::make_unique<ScriptedServer>([hold = hold_, backend_port](int fd) {
    const std::string request = read_until(fd, "\r\n\r\n");
    if (!request.ends_with("\r\n\r\n") || !hold->wait_for_company(fd)) return;
    const int backend = connect_loopback(backend_port);
    if (backend < 0) return;
    // The head was already read from the client, so it must be sent on before the relay copies
    // what follows.
    write_all(backend, request);
    relay(fd, backend);
    ::close(backend);
  });
}

HoldingProxy::~HoldingProxy() {
  {
    // The lock is let go before the server is destroyed, because waiting sessions need it to wake
    // and leave.
    std::lock_guard lock(hold_->mutex);
    hold_->stopping = true;
    hold_->changed.notify_all();
  }
  server_.reset();  // joins the sessions, which no longer wait
}

// The highest number held at one moment so far, counting the client that completes a group.
std::size_t HoldingProxy::most_held() const {
  std::lock_guard lock(hold_->mutex);
  return hold_->most;
}

// Nothing accepts here: the kernel completes connections from the backlog, so a client connects
// and then gets no answer.
SilentListener::SilentListener() { fd_ = listen_on_loopback(port_); }
SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace support
