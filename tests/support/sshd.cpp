/*
 * Runs a real OpenSSH server on a loopback port and follows its log on a thread. start() writes
 * the configuration and forks sshd with its error output on a pipe; read_log() appends what
 * arrives to log_ under mutex_, and wait_for_log() sleeps on changed_ until a text shows up or the
 * log ends. The constructor takes the server as started once the log says that it listens, and
 * otherwise tries again on another port. The remaining helpers prepare login accounts, client
 * commands and expected texts.
 */
#include "sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/run_program.h"

namespace test_support {
namespace {

// Each byte gives two digits, high half first: 0xA7 becomes "a7", so random_hex(8) is 16
// characters long.
std::string random_hex(std::size_t bytes) {
  // sodium_init() returns 1 when it has run before, so just a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

void must(bool ok, const std::string &what) {
  if (!ok) throw std::runtime_error(what);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Collects standard output alone; error output goes wherever the test's own goes. The text is run
// by a shell, so callers do their own quoting.
CommandResult shell_command(const std::string &command) {
  CommandResult result;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  // Called after reading to the end of output, so the command cannot block on a full pipe while it
  // is being waited for.
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

LoginUser::LoginUser() : password_("Pw-" + random_hex(8)) {
  must(user_.ok(), "useradd");
  // A shell of its own, so that a real client can run a command after login,
  // and the password, in one change that is tried again while another run
  // holds the account files.
  auto hash = run_program("/usr/bin/openssl", {"passwd", "-6", password_});
  // "$6$" is the mark of a SHA-512 crypt hash.
  must(hash.exit_code == 0 && hash.standard_output.starts_with("$6$"), "openssl passwd");
  // Drops the newline openssl prints, which would otherwise become part of the stored hash.
  hash.standard_output.erase(hash.standard_output.find_last_not_of('\n') + 1);
  must(run_account_tool({"/usr/sbin/usermod", "--shell", "/bin/sh", "--password", hash.standard_output,
                         user_.name()}) == 0,
       "usermod");
}

Sshd::Sshd(SshdOptions options) {
  ::mkdir("/run/sshd", 0755);
  // Host keys are made once, before the attempts, and each attempt uses the same files.
  for (const auto &type : options.host_key_types) {
    std::string file = host_key_file(type);
    must(shell_command("ssh-keygen -q -t " + type + " -N '' -C '' -f " + file + " </dev/null >/dev/null")
                 .status == 0,
         "ssh-keygen");
  }
  // A server child running as the test user reads authorized_keys here.
  ::chmod(dir_.path().c_str(), 0755);
  dir_.write("authorized_keys", "");
  ::chmod(dir_.file("authorized_keys").c_str(), 0644);
  for (int attempt = 0; attempt < 5; ++attempt) {
    start(options);
    // A server that exits closes the log pipe, and the wait then ends early, so a failed bind does
    // not use up start_limit.
    if (wait_for_log("Server listening on", options.start_limit)) return;
    // Someone took the port between the probe and the bind: start again.
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    uint64_t one = 1;
    (void)::write(stop_fd_, &one, sizeof one);
    reader_.join();
    ::close(stop_fd_);
    ::close(log_fd_);
    // The reader has been joined, so no lock is needed. If log_closed_ stayed set, the next
    // attempt's wait would give up at once.
    log_.clear();
    log_closed_ = false;
  }
  throw std::runtime_error("sshd did not start");
}

void Sshd::start(const SshdOptions &options) {
  port_ = support::free_port();
  std::string config;
  // The caller's lines come first because sshd keeps the first value it reads for a keyword:
  // "PasswordAuthentication no" from the options wins over the "yes" below.
  for (const auto &line : options.config) config += line + "\n";
  config += "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\n";
  for (const auto &type : options.host_key_types) config += "HostKey " + host_key_file(type) + "\n";
  config += "PidFile none\n";
  config += std::string("UsePAM ") + (options.use_pam ? "yes" : "no") + "\n";
  config += "KbdInteractiveAuthentication " + std::string(options.use_pam ? "yes" : "no") + "\n";
  config += "PasswordAuthentication yes\nPubkeyAuthentication yes\n";
  config += "AuthorizedKeysFile " + dir_.file("authorized_keys") + "\n";
  // StrictModes would make sshd check the owner and mode of authorized_keys and the directories
  // above it. DEBUG1 puts more detail in the log for tests to wait for.
  config += "StrictModes no\nPermitRootLogin no\nLogLevel DEBUG1\nMaxStartups 100\nMaxAuthTries 20\n";
  config += "Subsystem sftp internal-sftp\n";
  dir_.write("sshd_config", config);

  int pipe_fds[2];
  must(::pipe2(pipe_fds, O_CLOEXEC) == 0, "pipe");
  // Built before the fork, so the child does not have to allocate memory between fork and exec.
  std::string sshd = "/usr/sbin/sshd", config_path = dir_.file("sshd_config");
  pid_t pid = ::fork();
  must(pid >= 0, "fork");
  // Parent and child both set the process group, so it exists whichever runs first. dup2 leaves
  // the new descriptor 2 open across exec, while the close-on-exec pipe ends go away. If exec
  // fails, the exit closes the pipe and the log ends.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(pipe_fds[1], 2);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execl(sshd.c_str(), sshd.c_str(), "-D", "-e", "-f", config_path.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(pipe_fds[1]);
  pid_ = pid;
  log_fd_ = pipe_fds[0];
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started after both descriptors are stored, since read_log() reads them without a lock.
  reader_ = std::thread([this] { read_log(); });
}

void Sshd::read_log() {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{log_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before reading: output still in the pipe at a stop is dropped.
    if (fds[1].revents) break;
    ssize_t n = ::read(log_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Taken after the read, so log() and wait_for_log() are not held up while the reader waits for
    // output. Leaving the loop releases it, so it can be taken again below.
    std::lock_guard lock(mutex_);
    if (n <= 0) break;
    log_.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // Wakes waiters for a text that can no longer come, which would otherwise sit out their whole
  // limit.
  log_closed_ = true;
  changed_.notify_all();
}

namespace {

// The processes descended from `root` (each connection's sshd makes a
// session of its own, so the process group does not reach them).
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    // A process that ended since the directory was listed has nothing to read and is passed over.
    if (!std::getline(stat, text)) continue;
    // pid (comm) state ppid ...: the command may hold blanks and parentheses.
    std::istringstream rest(text.substr(text.rfind(')') + 1));
    // From "12 (a) b) S 7" the last parenthesis leaves " S 7": state S, parent 7.
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) parents.emplace_back(std::atoi(entry.path().filename().c_str()), parent);
  }
  std::vector<pid_t> found{root};
  // The list grows while it is walked, hence the index and not an iterator. From root 10 with
  // pairs (11, 10) and (12, 11), the first pass adds 11 and the second adds 12.
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (auto [pid, parent] : parents) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  return found;
}

}  // namespace

// Works on a snapshot of the process tree, with the listener signalled first. Does nothing when no
// server is running.
void Sshd::freeze(bool frozen) const {
  if (pid_ <= 0) return;
  for (pid_t pid : descendants(pid_)) ::kill(pid, frozen ? SIGSTOP : SIGCONT);
}

Sshd::~Sshd() {
  // The processes are continued first, because a stopped one does not act on SIGTERM until it runs
  // again.
  if (pid_ > 0) {
    // The listener and its per-connection children share the process group.
    freeze(false);
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A session process outside the group may still hold the log pipe, so the reader is told to stop
  // and not left to wait for the end of the log.
  uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  ::close(stop_fd_);
  ::close(log_fd_);
}

std::string Sshd::host_key_file(std::string_view type) const {
  return dir_.file("ssh_host_" + std::string(type) + "_key");
}

// Keeps the first two fields of the .pub file, algorithm and key, and leaves out any comment.
std::string Sshd::host_key(std::string_view type) const {
  std::string text = read_file(host_key_file(type) + ".pub");
  std::istringstream in(text);
  std::string alg, blob;
  in >> alg >> blob;
  return alg + " " + blob;
}

// sshd reads the file at each login attempt, so a key added here counts without a restart.
void Sshd::authorize(std::string_view public_key_line) const {
  std::ofstream out(dir_.file("authorized_keys"), std::ios::app);
  out << public_key_line << "\n";
}

// Returns the start of a command line; the caller adds the host and the rest. The first call makes
// and authorizes a client key, and later calls find the file and reuse it. HostName sends whatever
// host is named to this server, and "-o Port" works alike for ssh, scp and sftp, whose short port
// flags differ.
std::string Sshd::direct_client(std::string_view program) const {
  const std::string key = dir_.file("client_key");
  if (::access(key.c_str(), F_OK) != 0) {
    must(run_program("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key}).exit_code == 0,
         "ssh-keygen");
    authorize(read_file(key + ".pub"));
  }
  return std::string(program) + " -F /dev/null -i " + key +
         " -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
         " -o Port=" +
         std::to_string(port_) + " -o HostName=127.0.0.1";
}

std::string Sshd::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// The wait also ends when the log closes, so the text is looked for once more, under the same
// lock. The search covers the whole log, so a line written before the call counts.
bool Sshd::wait_for_log(std::string_view text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return log_closed_ || log_.find(text) != std::string::npos;
  }) && log_.find(text) != std::string::npos;
}

// The count includes the descriptor that the listing itself holds open, so it is for comparing
// with another count.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The caller owns the returned descriptor and closes it.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  must(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  must(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0, "connect");
  return fd;
}

// Writes each byte from 0x80 up as a backslash and three octal digits: the bytes C3 A9 become
// "\303\251". The loop variable is unsigned because such bytes would be negative as signed char
// and pass the test for plain ASCII.
std::string openssh_escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Room for the backslash, three digits and the terminator; the highest byte, 0xFF, is 377.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace test_support
