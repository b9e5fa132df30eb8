// Throughput of the pipe relay against a direct connection to the same
// sshd, both with the OpenSSH client and aes128-gcm toward whoever it
// talks to (the relay's upstream leg: aes256-gcm), and the memory of a
// relayed session idle and with 32 relayed channels.
//
//   bench_relay [MiB to send, default 1024] [runs, default 3] [up|down] [relay-only]
//
// "down" moves the bytes from the server to the client instead; with
// "relay-only" only the relayed transfer runs and nothing else is measured,
// which is the form to run under a profiler (strace -c -f, perf record,
// valgrind --tool=callgrind: the relay's threads are this process's own).
//
// Needs root (it starts sshd and makes a throw-away user). Prints figures;
// the goal is a ratio of at least 0.9.

#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/isolated_run.h"
#include "support/pipe_relay.h"
#include "support/sshd.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kCipher[] = "aes128-gcm@openssh.com";

double seconds_for(const std::string &command) {
  auto start = Clock::now();
  auto run = test_support::shell_command(command);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (run.status != 0) {
    std::fprintf(stderr, "failed (%d): %s\n%s\n", run.status, command.c_str(), run.output.c_str());
    std::exit(1);
  }
  return elapsed;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void print_memory(const test_support::Sshd &server, const test_support::LoginUser &user, long before);

}  // namespace

int main(int argc, char **argv) {
  if (test_support::isolation_wanted(argc, argv)) return test_support::run_isolated(argc, argv);
  long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1024;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool down = argc > 3 && std::string(argv[3]) == "down";
  const bool relay_only = argc > 4 && std::string(argv[4]) == "relay-only";
  // The upstream leg negotiates from the service's own cipher list, which
  // has no aes128-gcm: it gets aes256-gcm, the closest.
  test_support::Sshd server(
      {{"ed25519"},
       {std::string("Ciphers ") + kCipher + ",aes256-gcm@openssh.com", "MaxSessions 64"},
       false});
  test_support::LoginUser user;
  support::TempDir keys;
  std::string key = keys.file("id");
  test_support::shell_command("ssh-keygen -q -t ed25519 -N '' -f " + key + " </dev/null >/dev/null");
  server.authorize(test_support::shell_command("cat " + key + ".pub").output);

  const std::string size = std::to_string(mib) + "M";
  std::string feed = down ? "" : "head -c " + size + " /dev/zero | ";
  std::string remote = down ? " 'head -c " + size + " /dev/zero' > /dev/null" : " 'cat > /dev/null' 2>&1";
  std::string common = std::string("-c ") + kCipher + " -o LogLevel=ERROR ";
  std::vector<double> direct, relayed;
  for (int i = 0; i < runs; ++i) {
    if (!relay_only)
      direct.push_back(seconds_for(feed + "ssh " + common +
                                   "-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                                   "-o BatchMode=yes -i " +
                                   key + " -p " + std::to_string(server.port()) + " " + user.name() +
                                   "@127.0.0.1" + remote));
    test_support::PipeRelay relay(server, user);
    relayed.push_back(
        seconds_for(feed + relay.client("ssh " + common) + " " + user.name() + "@relay" + remote));
  }
  double best_relayed = *std::min_element(relayed.begin(), relayed.end());
  if (relay_only) {
    std::printf("relayed %ld MiB %s: %.2f s  %.0f MiB/s\n", mib, down ? "down" : "up", best_relayed,
                mib / best_relayed);
    test_support::shell_command("for i in $(seq 50); do pgrep -u " + user.name() +
                                " >/dev/null || exit 0; sleep 0.1; done");
    return 0;
  }
  double best_direct = *std::min_element(direct.begin(), direct.end());
  std::printf("sent %ld MiB, best of %d runs\n", mib, runs);
  std::printf("direct:  %.2f s  %.0f MiB/s\n", best_direct, mib / best_direct);
  std::printf("relayed: %.2f s  %.0f MiB/s\n", best_relayed, mib / best_relayed);
  std::printf("ratio relayed/direct throughput: %.2f\n", best_direct / best_relayed);

  long before = rss_kib();
  print_memory(server, user, before);
  // The remote cats end once their session is gone; the test user can be
  // removed only after that.
  test_support::shell_command("for i in $(seq 50); do pgrep -u " + user.name() +
                              " >/dev/null || exit 0; sleep 0.1; done");
  return 0;
}

namespace {

void print_memory(const test_support::Sshd &server, const test_support::LoginUser &user, long before) {
  test_support::PipeRelay relay(server, user);
  test_support::LibsshDesktop desktop(relay);
  if (ssh_userauth_none(desktop.get(), nullptr) != SSH_AUTH_SUCCESS) std::exit(1);
  long idle = rss_kib();
  std::vector<proxy::ChannelHandle> channels;
  std::string block(256 * 1024, 'x');
  for (int i = 0; i < 32; ++i) {
    channels.push_back(desktop.open());
    if (!channels.back() || ssh_channel_request_exec(channels.back().get(), "cat > /dev/null") != SSH_OK) {
      std::exit(1);
    }
    (void)ssh_channel_write(channels.back().get(), block.data(), static_cast<std::uint32_t>(block.size()));
  }
  long busy = rss_kib();
  std::printf(
      "process RSS: %ld KiB before, %ld KiB with an idle relayed session (+%ld), %ld KiB with 32 relayed "
      "channels (+%ld)\n",
      before, idle, idle - before, busy, busy - before);
}

}  // namespace
