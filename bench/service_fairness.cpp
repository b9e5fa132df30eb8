// Status round trips of one account while another account does its worst
// to the real installed service, side by side with the same account's
// figures on a quiet service:
//
//   idle connections    70 connections held open, re-opened as soon as the
//                       service drops one;
//   unread replies      64 connections that ask for a long list and never
//                       read it, re-opened likewise;
//   slow key approval   an administrator approving, one after another,
//                       imports of a key with 200 bcrypt rounds;
//   pending flood       deletes of random session ids staged until refused
//                       (the second account then tries to stage one too).
//
// Prints p50 and p99 of the second account's status, its failures, and the
// ratio of each p50 to the quiet one.
//
//   bench_service_fairness [status rounds]   (as root)

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/uuid.h"
#include "platform/accounts.h"
#include "protocol/envelope.h"
#include "protocol/request.h"
#include "store/credential_store.h"
#include "store/dpapi_protector.h"
#include "support/installed_broker.h"
#include "support/isolated_run.h"
#include "support/key_lab.h"
#include "support/sshd.h"
#include "support/store_fixtures.h"
#include "support/test_users.h"

namespace {

using Clock = std::chrono::steady_clock;
using protocol::Request;
using protocol::Response;
using test_support::ChildIdentity;
using test_support::InstalledBroker;

// A connection that has sent `request` (nothing when empty) and reads nothing.
int open_connection(const std::string &path, const std::string &request) {
  const int fd = test_support::connect_to_socket(path);
  if (fd >= 0 && !request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// Keeps `count` connections open, each re-opened as soon as the service
// drops it, until `release` becomes readable.
void hold_connections(const std::string &path, int count, const std::string &request, int release) {
  std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
  fds[0] = {release, POLLIN, 0};
  for (std::size_t i = 1; i < fds.size(); ++i) fds[i] = {open_connection(path, request), POLLRDHUP, 0};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0 && fds[i].fd >= 0) continue;
      if (fds[i].fd >= 0) ::close(fds[i].fd);
      fds[i].fd = open_connection(path, request);
      fds[i].revents = 0;
    }
  }
  for (std::size_t i = 1; i < fds.size(); ++i)
    if (fds[i].fd >= 0) ::close(fds[i].fd);
}

// The attacking account's process, running `loop` until released. The
// constructor returns once the process runs, so that it inherits no
// descriptor of a later child (the victim's report pipe, say).
class Attack {
 public:
  Attack(const ChildIdentity &who, std::function<void(int release)> loop) {
    if (::pipe(release_) != 0 || ::pipe(started_) != 0) std::abort();
    thread_ = std::thread([this, who, loop = std::move(loop)] {
      test_support::run_in_child(who, [&] {
        char byte = 'x';
        (void)::write(started_[1], &byte, 1);
        loop(release_[0]);
        return std::string();
      });
    });
    char byte = 0;
    (void)::read(started_[0], &byte, 1);
  }
  ~Attack() {
    char byte = 'x';
    (void)::write(release_[1], &byte, 1);
    thread_.join();
    for (int fd : {release_[0], release_[1], started_[0], started_[1]}) ::close(fd);
  }

 private:
  int release_[2] = {-1, -1};
  int started_[2] = {-1, -1};
  std::thread thread_;
};

struct Figures {
  std::vector<double> micros;
  int failures = 0;
  std::string first_failure;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The second account's status round trips through the real pipe client,
// timed in its own process. With `stage`, it then stages one delete.
Figures victim_status(const InstalledBroker &broker, const ChildIdentity &victim, int rounds, bool stage) {
  std::string report = test_support::run_in_child(victim, [&] {
    std::ostringstream out;
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      auto response = broker.ask(Request{Request::Status{}});
      auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (response && std::holds_alternative<Response::Ready>(response->value))
        out << took << "\n";
      else
        out << "F" << (response ? std::string("unexpected response") : response.error()) << "\n";
    }
    if (stage) {
      auto staged = broker.ask(Request{Request::Stage{protocol::DeleteChange{common::new_ticket()}, ""}});
      out << "S"
          << (staged && std::holds_alternative<Response::Staged>(staged->value) ? std::string("staged")
              : staged ? std::string("refused: ") + std::string(staged->status())
                       : staged.error())
          << "\n";
    }
    return out.str();
  });
  Figures figures;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("F")) {
      if (figures.failures++ == 0) figures.first_failure = line.substr(1);
    } else if (line.starts_with("S")) {
      figures.first_failure +=
          (figures.first_failure.empty() ? "" : "; ") + std::string("own staging: ") + line.substr(1);
    } else if (!line.empty()) {
      figures.micros.push_back(std::atof(line.c_str()));
    }
  }
  return figures;
}

void report(const char *label, const Figures &figures, double quiet_p50) {
  const double p50 = percentile(figures.micros, 0.50);
  std::printf("%-20s n=%-5zu p50=%9.1f us  p99=%9.1f us  failures=%-4d p50/quiet=%6.2f\n", label,
              figures.micros.size(), p50, percentile(figures.micros, 0.99), figures.failures,
              quiet_p50 > 0 ? p50 / quiet_p50 : 0.0);
  if (!figures.first_failure.empty()) std::printf("  %s\n", figures.first_failure.c_str());
  std::fflush(stdout);
}

// Stores `count` sessions with long user names for `owner` while the
// service is stopped, so that their listing is far larger than a socket
// buffers.
bool seed_sessions(const InstalledBroker &broker, const std::string &owner, int count) {
  if (broker.service().run_installed({"--stop"}).exit_code != 0) return false;
  {
    auto opened = store::CredentialStore::open(broker.service().data_directory() + "/credentials.v1.db",
                                               std::make_unique<store::DpapiProtector>());
    if (!opened) return false;
    if (!opened->connection().execute_batch("BEGIN")) return false;
    for (int i = 0; i < count; ++i) {
      protocol::Target target{common::new_ticket(), "127.0.0.1", 22, std::string(128, 'u'), false};
      if (!opened->save_record(owner, protocol::Profile{target, 1, "ssh-ed25519 AAAA", false},
                               test_support::sample_secrets("pw")))
        return false;
    }
    if (!opened->connection().execute_batch("COMMIT")) return false;
  }
  return broker.service().run_installed({"--install"}).exit_code == 0;
}

// An administrator approving imports of a slow key, one after another.
struct SlowApprovals {
  std::atomic<bool> stop{false};
  std::atomic<bool> approving{false};  // an approval has been sent
  int completed = 0;
  double seconds = 0;
};

// The imports are staged by the administrator too: this thread forks no
// child that could hold the measuring side's descriptors.
void approve_slow_keys(const InstalledBroker &broker, const std::string &key, std::uint16_t port,
                       SlowApprovals &state) {
  while (!state.stop) {
    protocol::Target target{common::new_ticket(), "127.0.0.1", port, "someone", true};
    auto staged = broker.ask(Request{
        Request::StageImport{target, test_support::sample_secrets(test_support::kPassphrase, key), ""}});
    if (!staged || !std::holds_alternative<Response::Staged>(staged->value)) {
      std::printf("  staging the import failed\n");
      break;
    }
    const std::string ticket = std::get<Response::Staged>(staged->value).ticket;
    if (!broker.ask(Request{Request::Review{ticket}})) {
      std::printf("  the review failed\n");
      break;
    }
    auto start = Clock::now();
    std::thread mark([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      state.approving = true;
    });
    auto approved = broker.ask(Request{Request::Approve{ticket, std::nullopt}});
    mark.join();
    if (!approved || !std::holds_alternative<Response::Complete>(approved->value)) {
      const auto *error = approved ? std::get_if<Response::Error>(&approved->value) : nullptr;
      std::printf("  approval: %s\n", !approved ? approved.error().c_str()
                                      : error   ? error->message.c_str()
                                                : "?");
      break;
    }
    state.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ++state.completed;
  }
  state.approving = true;  // never leave the measuring side waiting
}

}  // namespace

int main(int argc, char **argv) {
  if (test_support::isolation_wanted(argc, argv)) return test_support::run_isolated(argc, argv);
  const int rounds = test_support::count_argument(argc, argv, 1, 200);
  auto installed = test_support::install_for_benchmark();
  if (!installed) return 1;
  const InstalledBroker &broker = *installed;
  test_support::TestUser first, second;
  std::string first_sid;
  if (!first.ok() || !second.ok() || !platform::sid_for_uid(first.uid(), &first_sid)) return 1;
  const ChildIdentity attacker = test_support::desktop_identity(first);
  const ChildIdentity victim = test_support::desktop_identity(second);
  if (!seed_sessions(broker, first_sid, 1500)) {
    std::printf("could not store the first account's sessions\n");
    return 1;
  }
  const std::string path = broker.service().pipe_path();

  victim_status(broker, victim, 20, false);  // warm-up
  const Figures quiet = victim_status(broker, victim, rounds, false);
  const double quiet_p50 = percentile(quiet.micros, 0.50);
  report("quiet", quiet, quiet_p50);
  {
    Attack attack(attacker, [&](int release) { hold_connections(path, 70, "", release); });
    report("idle connections", victim_status(broker, victim, rounds, false), quiet_p50);
  }
  {
    const std::string list = test_support::request_frame(Request{Request::List{}});
    Attack attack(attacker, [&](int release) { hold_connections(path, 64, list, release); });
    report("unread replies", victim_status(broker, victim, rounds, false), quiet_p50);
  }
  {
    test_support::Sshd server;
    test_support::KeyLab lab;
    lab.run("ssh-keygen -q -t ed25519 -a 200 -N \"$P\" -C '' -f slow");
    const std::string key = lab.read("slow");
    SlowApprovals approvals;
    std::thread approver([&] { approve_slow_keys(broker, key, server.port(), approvals); });
    while (!approvals.approving) std::this_thread::yield();
    report("slow key approval", victim_status(broker, victim, rounds, false), quiet_p50);
    approvals.stop = true;
    approver.join();
    std::printf("  slow-key approvals completed: %d, %.2f s each\n", approvals.completed,
                approvals.completed > 0 ? approvals.seconds / approvals.completed : 0.0);
  }
  {
    for (int i = 0; i < 600; ++i) {
      auto staged =
          broker.ask_as(attacker, Request{Request::Stage{protocol::DeleteChange{common::new_ticket()}, ""}});
      if (!staged || !std::holds_alternative<Response::Staged>(staged->value)) break;
    }
    report("pending flood", victim_status(broker, victim, rounds, true), quiet_p50);
  }
  return 0;
}
