// Latency of small operations through the installed service against OpenSSH
// straight to the same sshd, in one run:
//   ping-pong   one byte to a remote `cat` and back, many times over one
//               session: the round trip
//   small files sftp put of many small files (one batch, one session)
// Each is printed with the ratio via broker / direct (goal: close to 1).
//
//   bench_small_operations [round trips, default 5000] [files, default 3000]   (as root)

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/installed_broker.h"
#include "support/isolated_run.h"
#include "support/sshd.h"

namespace {

using Clock = std::chrono::steady_clock;
using protocol::Request;
using protocol::Response;

const std::string kClientOptions =
    "-F /dev/null -o BatchMode=yes -o LogLevel=ERROR -o StrictHostKeyChecking=no -o "
    "UserKnownHostsFile=/dev/null";

// Starts `command` with pipes on its standard input and output, sends one
// byte and waits for its echo `rounds` times after a first one that waits
// for the session; the mean round trip in microseconds, or a negative value.
double ping_pong(const std::string &command, int rounds) {
  int to[2], from[2];
  if (::pipe(to) != 0 || ::pipe(from) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to[0], 0);
    ::dup2(from[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(to[1]);
    ::close(from[0]);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  auto exchange = [&] {
    char byte = 'x';
    return ::write(to[1], &byte, 1) == 1 && ::read(from[0], &byte, 1) == 1;
  };
  bool ok = exchange();
  auto start = Clock::now();
  for (int i = 0; ok && i < rounds; ++i) ok = exchange();
  double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  ::close(to[1]);
  ::close(from[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ok ? micros : -1;
}

double seconds_of(const std::string &command) {
  auto start = Clock::now();
  auto run = test_support::shell_command(command);
  if (run.status != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `work` as the desktop user; its figure, or a negative value.
template <class Work>
double as_user(const test_support::ChildIdentity &who, Work work) {
  return std::atof(test_support::run_in_child(who, [&] { return std::to_string(work()); }).c_str());
}

void print(const char *what, const char *unit, double direct, double via) {
  std::printf("%-28s direct %9.2f %s   via broker %9.2f %s", what, direct, unit, via, unit);
  if (direct > 0 && via > 0) {
    std::printf("   ratio %.2f\n", via / direct);
  } else {
    std::printf("   not available\n");
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (test_support::isolation_wanted(argc, argv)) return test_support::run_isolated(argc, argv);
  const int rounds = test_support::count_argument(argc, argv, 1, 5000);
  const int files = test_support::count_argument(argc, argv, 2, 3000);
  auto bench = test_support::approved_session_for_benchmark();
  if (!bench) return 1;
  const test_support::InstalledBroker &broker = *bench->broker;
  test_support::ApprovedKeySession &session = *bench->session;
  const test_support::LoginUser &account = session.account();
  const support::TempDir &dir = session.dir();
  const std::string &key = session.key();
  const test_support::ChildIdentity &desktop = session.desktop();
  const std::string &id = session.id();

  const std::string direct = session.direct_ssh(kClientOptions);
  // Through the service as the desktop application uses it (SSH on the pipe
  // itself), and through the client tool's copying bridge as well.
  const std::string proxy = test_support::varko_client_tool() + " --root " + broker.root() + " connect " + id;
  const std::string via = "HOME=" + dir.path() + " ssh " + kClientOptions + " -o ProxyUseFdpass=yes" +
                          " -o ProxyCommand='" + proxy + " --fdpass' " + account.name() + "@varko-session";
  const std::string bridged = "HOME=" + dir.path() + " ssh " + kClientOptions + " -o ProxyCommand='" + proxy +
                              "' " + account.name() + "@varko-session";

  double direct_rtt = ping_pong(direct + " -T cat", rounds);
  double via_rtt = as_user(desktop, [&] { return ping_pong(via + " -T cat", rounds); });
  double bridged_rtt = as_user(desktop, [&] { return ping_pong(bridged + " -T cat", rounds); });
  print("ping-pong round trip", "us", direct_rtt, via_rtt);
  print("  with the copying bridge", "us", direct_rtt, bridged_rtt);

  // The files, readable by the desktop user; one remote directory per leg,
  // writable by the account.
  const std::string local = dir.file("files");
  test_support::shell_command("mkdir -p " + local + " && cd " + local + " && for i in $(seq 1 " +
                              std::to_string(files) + "); do echo \"file $i\" > f$i; done; chmod -R a+rX " +
                              local);
  auto batch = [&](const std::string &name) {
    const std::string remote = dir.file(name);
    test_support::shell_command("mkdir -p " + remote + " && chmod 0777 " + remote);
    dir.write(name + ".batch", "lcd " + local + "\ncd " + remote + "\nmput *\n");
    ::chmod(dir.file(name + ".batch").c_str(), 0644);
    return " -b " + dir.file(name + ".batch");
  };
  const std::string sftp_direct = "sftp " + kClientOptions + " -o IdentitiesOnly=yes -i " + key + " -P " +
                                  std::to_string(session.port()) + batch("direct") + " " + account.name() +
                                  "@127.0.0.1 >/dev/null";
  const std::string sftp_via = "HOME=" + dir.path() + " sftp " + kClientOptions +
                               " -o ProxyUseFdpass=yes -o ProxyCommand='" + proxy + " --fdpass'" +
                               batch("via") + " " + account.name() + "@varko-session >/dev/null";
  const std::string sftp_bridged = "HOME=" + dir.path() + " sftp " + kClientOptions + " -o ProxyCommand='" +
                                   proxy + "'" + batch("bridged") + " " + account.name() +
                                   "@varko-session >/dev/null";
  double direct_put = seconds_of(sftp_direct);
  double via_put = as_user(desktop, [&] { return seconds_of(sftp_via); });
  double bridged_put = as_user(desktop, [&] { return seconds_of(sftp_bridged); });
  std::printf("(%d files of a few bytes)\n", files);
  print("sftp put of small files", "s ", direct_put, via_put);
  print("  with the copying bridge", "s ", direct_put, bridged_put);

  session.stop_server();
  return 0;
}
