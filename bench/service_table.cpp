// The service's performance figures, each measured on the real installed
// service and printed beside its baseline from the same run:
//
//   status, 1 client        p50 / p99 of connect, `status`, `ready`, close,
//                           against a trivial Unix-socket server that
//                           answers the same bytes (same raw client);
//   status, 64 clients      requests per second, against the same server;
//   status while listing    p99 of status while another account lists
//                           10,000 sessions over and over;
//   list                    one `list` of 8,000 sessions, per session;
//   relay 1 GiB             download and upload through the service with
//                           the OpenSSH client, both legs AES-256-GCM,
//                           against direct ssh with the same cipher to the
//                           same sshd;
//   service RSS             from /proc of the service: at start, peak while
//                           32 sessions each stream 256 MiB, idle after.
//
//   bench_service_table [MiB for the relay, default 1024] [relay]   (as root)
//       with "relay", only the relay and RSS figures are measured
//   bench_service_table status [runs, default 1]
//       only the two status rows, `runs` times over one installation
//   VARKO_BUILD_DIR names the build whose service is installed, for
//   comparing service builds.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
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
#include "support/sshd.h"
#include "support/store_fixtures.h"
#include "support/test_users.h"

namespace {

using Clock = std::chrono::steady_clock;
using protocol::Request;
using protocol::Response;
using test_support::InstalledBroker;

bool read_all(int fd, char *into, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::read(fd, into, size);
    if (got <= 0) return false;
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// One exchange on a fresh connection: the reply's body size, or -1 when
// the connection ended without a whole reply.
long exchange(const std::string &path, const std::string &frame) {
  const int fd = test_support::connect_to_socket(path);
  if (fd < 0) return -1;
  long size = -1;
  unsigned char header[4];
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
      read_all(fd, reinterpret_cast<char *>(header), 4)) {
    std::size_t body = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                       (std::size_t{header[2]} << 8) | header[3];
    std::string bytes(body, '\0');
    // Until the server's own close: a client that reconnects before the
    // server has let go may find every one of its 64 slots still held.
    char more;
    if (read_all(fd, bytes.data(), body) && ::read(fd, &more, 1) == 0) size = static_cast<long>(body);
  }
  ::close(fd);
  return size;
}

// The baseline: accepts on a Unix socket, reads one frame and answers the
// bytes the service answers to `status`; one thread per core.
class TrivialServer {
 public:
  explicit TrivialServer(std::string reply) : reply_(std::move(reply)) {
    path_ = dir_.file("trivial.sock");
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener_, 128) != 0)
      std::abort();
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
      threads_.emplace_back([this] { serve(); });
  }
  ~TrivialServer() {
    ::shutdown(listener_, SHUT_RDWR);
    for (auto &t : threads_) t.join();
    ::close(listener_);
  }
  const std::string &path() const { return path_; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      unsigned char header[4];
      if (read_all(fd, reinterpret_cast<char *>(header), 4)) {
        std::size_t body = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                           (std::size_t{header[2]} << 8) | header[3];
        std::string bytes(body, '\0');
        if (read_all(fd, bytes.data(), body)) (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

  support::TempDir dir_;
  std::string path_;
  std::string reply_;
  int listener_ = -1;
  std::vector<std::thread> threads_;
};

struct Timings {
  std::vector<double> micros;
  int failures = 0;
  double seconds = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// `clients` threads, each doing `rounds` exchanges one after another
// (or until `stop`, when given).
Timings hammer(const std::string &path, const std::string &frame, int clients, int rounds,
               const std::atomic<bool> *stop = nullptr) {
  std::vector<Timings> each(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Timings &mine = each[static_cast<std::size_t>(c)];
      for (int i = 0; stop != nullptr ? !stop->load() : i < rounds; ++i) {
        const auto begin = Clock::now();
        if (exchange(path, frame) < 0) {
          ++mine.failures;
          continue;
        }
        mine.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
    });
  }
  for (auto &t : threads) t.join();
  Timings all;
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto &t : each) {
    all.micros.insert(all.micros.end(), t.micros.begin(), t.micros.end());
    all.failures += t.failures;
  }
  return all;
}

double per_second(const Timings &t) {
  return t.seconds > 0 ? static_cast<double>(t.micros.size()) / t.seconds : 0;
}

void line(const char *figure, const std::string &service, const std::string &baseline,
          const std::string &ratio, const char *goal) {
  std::printf("%-34s %-30s %-30s %-14s %s\n", figure, service.c_str(), baseline.c_str(), ratio.c_str(), goal);
  std::fflush(stdout);
}

std::string format(const char *pattern, double a, double b = 0) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

// Stores sessions with short names for each owner while the service is
// stopped.
bool seed_sessions(const InstalledBroker &broker, const std::vector<std::pair<std::string, int>> &owners) {
  if (broker.service().run_installed({"--stop"}).exit_code != 0) return false;
  {
    auto opened = store::CredentialStore::open(broker.service().data_directory() + "/credentials.v1.db",
                                               std::make_unique<store::DpapiProtector>());
    if (!opened) return false;
    if (!opened->connection().execute_batch("BEGIN")) return false;
    for (const auto &[owner, count] : owners) {
      for (int i = 0; i < count; ++i) {
        protocol::Target target{common::new_ticket(), "127.0.0.1", 22, "u", false};
        if (!opened->save_record(owner, protocol::Profile{target, 1, "ssh-ed25519 AAAA", false},
                                 test_support::sample_secrets("pw")))
          return false;
      }
    }
    if (!opened->connection().execute_batch("COMMIT")) return false;
  }
  return broker.service().run_installed({"--install"}).exit_code == 0;
}

void status_figures(const InstalledBroker &broker) {
  const std::string status = test_support::request_frame(Request{Request::Status{}});
  TrivialServer trivial(test_support::response_frame(Response{Response::Ready{protocol::PROTOCOL_VERSION}}));
  const std::string pipe = broker.service().pipe_path();
  hammer(pipe, status, 1, 50);
  hammer(trivial.path(), status, 1, 50);
  const Timings one = hammer(pipe, status, 1, 2000);
  const Timings one_base = hammer(trivial.path(), status, 1, 2000);
  const double p50 = percentile(one.micros, 0.5), base50 = percentile(one_base.micros, 0.5);
  line("status 1 client p50/p99 (us)", format("%.0f / %.0f", p50, percentile(one.micros, 0.99)),
       format("%.0f / %.0f", base50, percentile(one_base.micros, 0.99)), format("x%.1f", p50 / base50),
       "<=100 / <=1000, <=3x");
  const Timings many = hammer(pipe, status, 64, 100);
  const Timings many_base = hammer(trivial.path(), status, 64, 100);
  line("status 64 clients (req/s)", format("%.0f (%.0f failed)", per_second(many), many.failures),
       format("%.0f", per_second(many_base)),
       format("%.0f%%", 100 * per_second(many) / per_second(many_base)), ">=50%");
}

// Status from this process while the lister's account lists its sessions
// over and over from a process of its own.
void status_while_listing(const InstalledBroker &broker, const test_support::ChildIdentity &lister) {
  const std::string pipe = broker.service().pipe_path();
  const std::string status = test_support::request_frame(Request{Request::Status{}});
  const std::string list = test_support::request_frame(Request{Request::List{}});
  const Timings quiet = hammer(pipe, status, 1, 500);
  int release[2];
  int started[2];
  if (::pipe(release) != 0 || ::pipe(started) != 0) std::abort();
  std::string lists;
  std::thread child([&] {
    lists = test_support::run_in_child(lister, [&] {
      char byte = 'x';
      (void)::write(started[1], &byte, 1);
      int done = 0, closed = 0;
      long size = 0;
      for (;;) {
        pollfd wait{release[0], POLLIN, 0};
        if (::poll(&wait, 1, 0) > 0) break;
        long got = exchange(pipe, list);
        got < 0 ? ++closed : (++done, size = got);
        (void)size;
      }
      return std::to_string(done) + " lists answered (" + std::to_string(size) + " bytes), " +
             std::to_string(closed) + " closed without a reply";
    });
  });
  char byte = 0;
  (void)::read(started[0], &byte, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::atomic<bool> stop{false};
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
  });
  const Timings busy = hammer(pipe, status, 1, 0, &stop);
  timer.join();
  (void)::write(release[1], &byte, 1);
  child.join();
  for (int fd : {release[0], release[1], started[0], started[1]}) ::close(fd);
  line("status while listing 10k p99 (us)",
       format("%.0f (p50 %.0f)", percentile(busy.micros, 0.99), percentile(busy.micros, 0.5)),
       format("%.0f quiet", percentile(quiet.micros, 0.99)), "", "<=5000");
  std::printf("  lister: %s\n", lists.c_str());
}

void list_figure(const InstalledBroker &broker, int sessions) {
  const std::string pipe = broker.service().pipe_path();
  const std::string list = test_support::request_frame(Request{Request::List{}});
  const std::string status = test_support::request_frame(Request{Request::Status{}});
  std::vector<double> millis;
  long size = 0;
  for (int i = 0; i < 5; ++i) {
    const auto begin = Clock::now();
    size = exchange(pipe, list);
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  const double median = percentile(millis, 0.5);
  const Timings round = hammer(pipe, status, 1, 200);
  line("list 8000 sessions (ms, us/session)", format("%.1f ms, %.2f us", median, 1000 * median / sessions),
       format("%.0f us status", percentile(round.micros, 0.5)), size < 0 ? "no reply" : "",
       "<=32 ms, <=4 us");
}

double timed(const std::function<test_support::CommandResult()> &run) {
  const auto begin = Clock::now();
  auto result = run();
  if (result.status != 0) {
    std::printf("  command failed (%d): %s\n", result.status, result.output.c_str());
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

void relay_figures(const InstalledBroker &broker, long mib) {
  constexpr char kCipher[] = "aes256-gcm@openssh.com";
  test_support::ApprovedKeySession session(
      broker,
      test_support::SshdOptions{
          {"ed25519"}, {std::string("Ciphers ") + kCipher, "MaxSessions 64", "MaxStartups 200"}, false});
  if (!session.ok()) {
    std::printf("relay: could not store the session: %s\n", session.error().c_str());
    return;
  }
  const test_support::LoginUser &account = session.account();
  const support::TempDir &dir = session.dir();
  const test_support::ChildIdentity &desktop = session.desktop();
  const std::string &id = session.id();
  const std::string options = std::string("-c ") + kCipher +
                              " -F /dev/null -o BatchMode=yes -o LogLevel=ERROR -o StrictHostKeyChecking=no "
                              "-o UserKnownHostsFile=/dev/null ";
  const std::string direct = session.direct_ssh(options) + " ";
  const std::string via = "HOME=" + dir.path() + " ssh " + options + "-o ProxyCommand='" +
                          test_support::varko_client_tool() + " --root " + broker.root() + " connect " + id +
                          "' " + account.name() + "@varko-session ";
  auto as_desktop = [&](const std::string &command) {
    return [&, command] {
      auto text = test_support::run_in_child(desktop, [&] {
        auto run = test_support::shell_command(command);
        return std::to_string(run.status) + "\n" + run.output;
      });
      test_support::CommandResult result;
      result.status = std::atoi(text.c_str());
      result.output = text.substr(std::min(text.size(), text.find('\n') + 1));
      return result;
    };
  };
  auto as_root = [](const std::string &command) {
    return [command] { return test_support::shell_command(command); };
  };
  const std::string size = std::to_string(mib) + "M";
  const std::string down = "'head -c " + size + " /dev/zero' > /dev/null";
  const std::string up_feed = "head -c " + size + " /dev/zero | ";
  const std::string up = "'cat > /dev/null'";
  for (int direction = 0; direction < 2; ++direction) {
    double best_direct = 1e9, best_via = 1e9;
    for (int run = 0; run < 2; ++run) {
      const double d = timed(as_root(direction == 0 ? direct + down : up_feed + direct + up));
      const double v = timed(as_desktop(direction == 0 ? via + down : up_feed + via + up));
      if (d > 0) best_direct = std::min(best_direct, d);
      if (v > 0) best_via = std::min(best_via, v);
    }
    line(direction == 0 ? "relay download (MiB/s, via/direct)" : "relay upload (MiB/s, via/direct)",
         format("%.0f", mib / best_via), format("%.0f direct", mib / best_direct),
         format("%.2f", best_direct / best_via), ">=0.90");
  }

  const pid_t pid = broker.service().pid();
  const long start_rss = test_support::proc_status_kb(pid, "VmRSS:");
  std::atomic<bool> done{false};
  long peak = 0;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, test_support::proc_status_kb(pid, "VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Each session's exit status is counted: a refused one must not pass
  // for a fast one.
  const std::string many = "fails=0; for i in $(seq 32); do (" + via +
                           "'head -c 256M /dev/zero' | wc -c | grep -qx 268435456) & done; "
                           "for job in $(jobs -p); do wait $job || fails=$((fails+1)); done; "
                           "echo $fails failed; test $fails = 0";
  const double took = timed(as_desktop(many));
  done = true;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle = test_support::proc_status_kb(pid, "VmRSS:");
  line("RSS 32 sessions x 256 MiB (MB)", format("%.1f peak", peak / 1024.0),
       format("%.1f at start", start_rss / 1024.0), format("%.1f s", took), "<=64");
  line("RSS idle after (MB)", format("%.1f", idle / 1024.0), format("%.1f at start", start_rss / 1024.0), "",
       "<=24");
  session.stop_server();
}

}  // namespace

int main(int argc, char **argv) {
  const bool status_only = argc > 1 && std::strcmp(argv[1], "status") == 0;
  const long mib = argc > 1 && !status_only ? std::strtol(argv[1], nullptr, 10) : 1024;
  const bool relay_only = argc > 2 && std::strcmp(argv[2], "relay") == 0;
  auto installed = test_support::install_for_benchmark();
  if (!installed) return 1;
  const InstalledBroker &broker = *installed;
  if (status_only) {
    std::printf("service process %d\n", static_cast<int>(broker.service().pid()));
    std::printf("%-34s %-30s %-30s %-14s %s\n", "figure", "service", "baseline", "ratio", "goal");
    for (int run = test_support::count_argument(argc, argv, 2, 1); run > 0; --run) status_figures(broker);
    return 0;
  }
  test_support::TestUser lister;
  std::string lister_sid, root_sid;
  if (!lister.ok() || !platform::sid_for_uid(lister.uid(), &lister_sid) ||
      !platform::sid_for_uid(0, &root_sid))
    return 1;
  if (!relay_only && !seed_sessions(broker, {{lister_sid, 10000}, {root_sid, 8000}})) {
    std::printf("could not store the sessions\n");
    return 1;
  }
  std::printf("service process %d\n", static_cast<int>(broker.service().pid()));
  std::printf("%-34s %-30s %-30s %-14s %s\n", "figure", "service", "baseline", "ratio", "goal");
  std::fflush(stdout);
  if (!relay_only) {
    status_figures(broker);
    status_while_listing(broker, test_support::desktop_identity(lister));
    list_figure(broker, 8000);
  }
  if (mib > 0) relay_figures(broker, mib);
  return 0;
}
