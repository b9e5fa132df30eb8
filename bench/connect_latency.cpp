// How much the service adds to opening an SSH session. With a session staged
// and approved (key login), it times, against the same local sshd:
//   direct       ssh -i key user@127.0.0.1 true, with the client's default
//                key exchange, and with curve25519-sha256, which is what
//                both legs of the brokered path negotiate (OpenSSH's default
//                sntrup761 hybrid costs tens of ms and libssh lacks it)
//   via broker   ssh -o ProxyCommand='varko_client connect <id>' ... true,
//                run as the desktop user who owns the session
//   connect      the `connect` request alone: the service's network
//                connection, host-key check and login, up to `connected`
// and prints medians and the ratio via broker / direct (same key exchange).
//
//   bench_connect_latency [rounds]   (as root)

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/installed_broker.h"
#include "support/isolated_run.h"
#include "support/proxies.h"
#include "support/sshd.h"

namespace {

using Clock = std::chrono::steady_clock;
using protocol::Request;
using protocol::Response;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

const std::string kClientOptions =
    "-F /dev/null -o BatchMode=yes -o LogLevel=ERROR -o StrictHostKeyChecking=no -o "
    "UserKnownHostsFile=/dev/null";

// Runs `command` as the desktop user; its time in ms, or a negative value.
double timed_as(const test_support::ChildIdentity &who, const std::string &command) {
  auto text = test_support::run_in_child(who, [&] {
    auto start = Clock::now();
    auto run = test_support::shell_command(command);
    return run.status == 0 ? std::to_string(millis_since(start)) : std::string("-1");
  });
  return std::atof(text.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  if (test_support::isolation_wanted(argc, argv)) return test_support::run_isolated(argc, argv);
  const int rounds = test_support::count_argument(argc, argv, 1, 20);
  auto bench = test_support::approved_session_for_benchmark();
  if (!bench) return 1;
  const test_support::InstalledBroker &broker = *bench->broker;
  test_support::ApprovedKeySession &session = *bench->session;
  const test_support::LoginUser &account = session.account();
  const support::TempDir &dir = session.dir();
  const test_support::ChildIdentity &desktop = session.desktop();
  const std::string &id = session.id();

  const std::string direct = session.direct_ssh(kClientOptions) + " true";
  const std::string via = "HOME=" + dir.path() + " ssh " + kClientOptions + " -o ProxyCommand='" +
                          test_support::varko_client_tool() + " --root " + broker.root() + " connect " + id +
                          "' " + account.name() + "@varko-session true";
  const std::string direct_curve = std::string(direct).insert(3, " -o KexAlgorithms=curve25519-sha256");
  std::vector<double> direct_ms, direct_curve_ms, via_ms, connect_ms;
  int via_failures = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (test_support::shell_command(direct).status == 0) direct_ms.push_back(millis_since(start));
    start = Clock::now();
    if (test_support::shell_command(direct_curve).status == 0) direct_curve_ms.push_back(millis_since(start));
    double t = timed_as(desktop, via);
    t >= 0 ? via_ms.push_back(t) : (void)++via_failures;
    auto took = test_support::run_in_child(desktop, [&] {
      auto begin = Clock::now();
      auto answer = broker.ask(Request{Request::Connect{id, ""}});
      bool ok = answer && std::holds_alternative<Response::Connected>(answer->value);
      return ok ? std::to_string(millis_since(begin)) : std::string("-1");
    });
    if (std::atof(took.c_str()) >= 0) connect_ms.push_back(std::atof(took.c_str()));
  }
  session.stop_server();
  std::printf("ssh true, direct            n=%-3zu median %7.1f ms\n", direct_ms.size(), median(direct_ms));
  std::printf("ssh true, direct, curve25519 n=%-3zu median %7.1f ms\n", direct_curve_ms.size(),
              median(direct_curve_ms));
  std::printf("connect request to reply    n=%-3zu median %7.1f ms\n", connect_ms.size(), median(connect_ms));
  if (via_ms.empty()) {
    std::printf("ssh true, via broker        not available: the session over the pipe failed %d times\n",
                via_failures);
    return 0;
  }
  std::printf("ssh true, via broker        n=%-3zu median %7.1f ms\n", via_ms.size(), median(via_ms));
  std::printf("ratio via broker / direct (curve25519)  %.2f\n", median(via_ms) / median(direct_curve_ms));
  std::printf("ratio via broker / direct (default kex) %.2f\n", median(via_ms) / median(direct_ms));
  return 0;
}
