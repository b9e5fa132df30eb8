// The service's performance table, measured on the real installed service
// as a user reaches it, each figure beside its baseline from the same run:
// A/B pairs interleaved (the order alternating from pair to pair), and for
// each row the minimum, median and maximum of both and of the pairs'
// ratios. The goals are those of the last column; a ratio is via ÷ direct.
//
//   relay download / upload     1 GiB (--mib) through the service with the
//                               OpenSSH client as a desktop user (the pipe
//                               handed to ssh, as the desktop speaks SSH on
//                               it), against direct ssh to the same sshd
//                               with the same cipher; both legs AES-256-GCM,
//                               then both chacha20-poly1305;
//   4 / 16 / 32 downloads       that many sessions at once sharing --mib,
//                               aggregate MiB/s, against as many direct;
//   echo round trip             a byte to a remote `cat` and back, p50 of
//                               --echoes round trips, against direct;
//   sftp small files            `get -r` of 2,000 files of 512 bytes;
//   status, 1 client            p50 and p99 of connect, `status`, `ready`,
//                               close, as a desktop user, against a trivial
//                               Unix-socket server answering the same bytes;
//   status, 64 clients          requests per second of four desktop
//                               accounts with 16 clients each, against a
//                               trivial server with one thread;
//   list                        one `list` per run of 1,000 and 10,000
//                               sessions, and of 20,000 (refused: too long
//                               for one message), per session;
//   service RSS                 at start, peak while 32 sessions each
//                               stream 256 MiB, idle after.
//
//   bench_service_table [--pairs N] [--mib M] [--echoes N] [--only ROWS]
//       --pairs   A/B pairs per row, default 5 (at least 5 for a report)
//       --mib     MiB per relay transfer, default 1024
//       --echoes  round trips per echo run, default 1000
//       --only    comma-separated subset of: relay,chacha,concurrent,echo,
//                 sftp,status,list,rss (default: all)
//   Needs root. VARKO_BUILD_DIR names the build whose service is installed.
//   On a busy machine: ../shared/tools/busy build/bench/bench_service_table
//   Takes about 5 minutes on an idle machine with the defaults.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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
#include <set>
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
#include "support/sshd.h"
#include "support/store_fixtures.h"
#include "support/test_users.h"

namespace {

using Clock = std::chrono::steady_clock;
using protocol::Request;
using protocol::Response;
using test_support::InstalledBroker;

struct Options {
  int pairs = 5;
  long mib = 1024;
  int echoes = 1000;
  std::set<std::string> only;
  bool wants(const std::string &row) const { return only.empty() || only.count(row) != 0; }
};

double since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::string spread(const std::vector<double> &values, const char *format) {
  if (values.empty()) return "failed";
  char text[160];
  const std::string pattern = std::string(format) + " / " + format + " / " + format;
  std::snprintf(text, sizeof text, pattern.c_str(), percentile(values, 0), percentile(values, 0.5),
                percentile(values, 1));
  return text;
}

void header() {
  std::printf("%-32s %-26s %-26s %-20s %s\n", "figure (min / median / max)", "service", "baseline", "ratio",
              "goal (median)");
  std::fflush(stdout);
}

void line(const std::string &figure, const std::string &service, const std::string &baseline,
          const std::string &ratio, const std::string &goal) {
  std::printf("%-32s %-26s %-26s %-20s %s\n", figure.c_str(), service.c_str(), baseline.c_str(),
              ratio.c_str(), goal.c_str());
  std::fflush(stdout);
}

// One A/B row: `pairs` pairs of the service's figure and the baseline's,
// alternating which runs first. A run that fails (a negative figure) is
// left out with its pair.
struct Row {
  std::vector<double> service, baseline, ratio;
};

Row run_pairs(int pairs, const std::function<double()> &service, const std::function<double()> &baseline) {
  Row row;
  for (int i = 0; i < pairs; ++i) {
    double a = 0, b = 0;
    if (i % 2 == 0) {
      a = service();
      b = baseline();
    } else {
      b = baseline();
      a = service();
    }
    if (a <= 0 || b <= 0) continue;
    row.service.push_back(a);
    row.baseline.push_back(b);
    row.ratio.push_back(a / b);
  }
  return row;
}

void print_row(const std::string &figure, const Row &row, const char *format, const std::string &goal) {
  line(figure, spread(row.service, format), spread(row.baseline, format), spread(row.ratio, "%.2f"), goal);
}

// ---------------------------------------------------------------- requests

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
    // server has let go may find every one of its slots still held.
    char more;
    if (read_all(fd, bytes.data(), body) && ::read(fd, &more, 1) == 0) size = static_cast<long>(body);
  }
  ::close(fd);
  return size;
}

// The baseline: accepts on a Unix socket (every account may connect), reads
// one frame and answers the bytes the service answers to `status`, on
// `threads` threads.
class TrivialServer {
 public:
  TrivialServer(std::string reply, unsigned threads) : reply_(std::move(reply)) {
    ::chmod(dir_.path().c_str(), 0755);
    path_ = dir_.file("trivial.sock");
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener_, 128) != 0)
      std::abort();
    ::chmod(path_.c_str(), 0666);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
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

// `clients` threads, each doing `rounds` exchanges one after another.
Timings hammer(const std::string &path, const std::string &frame, int clients, int rounds) {
  std::vector<Timings> each(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Timings &mine = each[static_cast<std::size_t>(c)];
      for (int i = 0; i < rounds; ++i) {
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
  all.seconds = since(start);
  for (auto &t : each) {
    all.micros.insert(all.micros.end(), t.micros.begin(), t.micros.end());
    all.failures += t.failures;
  }
  return all;
}

// Runs `body` in a child as the desktop user and reads back the numbers it
// printed, one per line.
std::vector<double> numbers_from_child(const test_support::ChildIdentity &who,
                                       const std::function<std::string()> &body) {
  std::istringstream text(test_support::run_in_child(who, body));
  std::vector<double> values;
  for (double value; text >> value;) values.push_back(value);
  return values;
}

void status_rows(const InstalledBroker &broker, const std::vector<test_support::ChildIdentity> &desktops,
                 int pairs) {
  const test_support::ChildIdentity &desktop = desktops.front();
  const std::string status = test_support::request_frame(Request{Request::Status{}});
  const std::string ready =
      test_support::response_frame(Response{Response::Ready{protocol::PROTOCOL_VERSION}});
  const std::string pipe = broker.service().pipe_path();
  {
    TrivialServer trivial(ready, std::max(2u, std::thread::hardware_concurrency()));
    // One batch of 1,000 from a desktop process: p50 and p99.
    auto batch = [&](const std::string &path) {
      return numbers_from_child(desktop, [&] {
        hammer(path, status, 1, 50);
        const Timings t = hammer(path, status, 1, 1000);
        if (t.failures != 0) return std::string("-1 -1");
        return std::to_string(percentile(t.micros, 0.5)) + " " + std::to_string(percentile(t.micros, 0.99));
      });
    };
    Row p50, p99;
    for (int i = 0; i < pairs; ++i) {
      std::vector<double> a, b;
      if (i % 2 == 0) {
        a = batch(pipe);
        b = batch(trivial.path());
      } else {
        b = batch(trivial.path());
        a = batch(pipe);
      }
      if (a.size() != 2 || b.size() != 2 || a[0] <= 0 || b[0] <= 0) continue;
      p50.service.push_back(a[0]);
      p50.baseline.push_back(b[0]);
      p50.ratio.push_back(a[0] / b[0]);
      p99.service.push_back(a[1]);
      p99.baseline.push_back(b[1]);
      p99.ratio.push_back(a[1] / b[1]);
    }
    print_row("status 1 client p50 (us)", p50, "%.0f", "<=100 us, <=3x");
    print_row("status 1 client p99 (us)", p99, "%.0f", "");
  }
  // 64 clients from four desktop accounts, 16 each: one account alone may
  // hold only a share of the service's connections, and ordinary accounts
  // together leave some for elevated callers, so when all 64 are connected
  // at once some are turned away. The rate counts the answered requests.
  TrivialServer single(ready, 1);
  auto rate = [&](const std::string &path) {
    std::vector<double> rates(desktops.size(), -1.0);
    std::vector<std::thread> accounts;
    for (std::size_t i = 0; i < desktops.size(); ++i) {
      accounts.emplace_back([&, i] {
        auto values = numbers_from_child(desktops[i], [&] {
          const Timings t = hammer(path, status, 16, 50);
          return std::to_string(
              !t.micros.empty() && t.seconds > 0 ? static_cast<double>(t.micros.size()) / t.seconds : -1.0);
        });
        if (!values.empty()) rates[i] = values[0];
      });
    }
    for (auto &account : accounts) account.join();
    double total = 0;
    for (double each : rates) {
      if (each <= 0) return -1.0;
      total += each;
    }
    return total;
  };
  print_row("status 64 clients (req/s)",
            run_pairs(
                pairs, [&] { return rate(pipe); }, [&] { return rate(single.path()); }),
            "%.0f", ">=0.50 of one thread");
}

// Stores `count` sessions with short names for each owner while the service
// is stopped.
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

void list_rows(const InstalledBroker &broker, int pairs) {
  const std::vector<int> sizes = {1000, 10000, 20000};
  std::vector<std::unique_ptr<test_support::TestUser>> users;
  std::vector<std::pair<std::string, int>> owners;
  for (int size : sizes) {
    users.push_back(std::make_unique<test_support::TestUser>());
    std::string sid;
    if (!users.back()->ok() || !platform::sid_for_uid(users.back()->uid(), &sid)) return;
    owners.emplace_back(sid, size);
  }
  if (!seed_sessions(broker, owners)) {
    std::printf("list: could not store the sessions\n");
    return;
  }
  std::printf("service process %d (started again with the sessions stored)\n",
              static_cast<int>(broker.service().pid()));
  std::fflush(stdout);
  const std::string list = test_support::request_frame(Request{Request::List{}});
  const std::string pipe = broker.service().pipe_path();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto who = test_support::desktop_identity(*users[i]);
    std::vector<double> per_session;
    long size = 0;
    for (int run = 0; run < pairs; ++run) {
      auto values = numbers_from_child(who, [&] {
        const auto begin = Clock::now();
        const long got = exchange(pipe, list);
        return std::to_string(std::chrono::duration<double, std::micro>(Clock::now() - begin).count()) + " " +
               std::to_string(got);
      });
      if (values.size() != 2 || values[1] < 0) continue;
      per_session.push_back(values[0] / sizes[i]);
      size = static_cast<long>(values[1]);
    }
    const bool refused = size < 1000;  // the answer is the refusal's text
    line("list " + std::to_string(sizes[i]) + (refused ? " (refused, us/session)" : " (us/session)"),
         spread(per_session, "%.2f"), std::to_string(size) + " bytes", "", "<=4 us");
  }
}

// ---------------------------------------------------------------- relay

struct Relay {
  const test_support::ApprovedKeySession &session;
  std::string cipher;

  std::string options() const {
    return "-c " + cipher +
           " -F /dev/null -o BatchMode=yes -o LogLevel=ERROR -o StrictHostKeyChecking=no "
           "-o UserKnownHostsFile=/dev/null ";
  }
  // Through the service, as the desktop speaks SSH on the pipe it was handed.
  std::string via_options() const {
    return options() + "-o ProxyUseFdpass=yes -o ProxyCommand='" + test_support::varko_client_tool() +
           " --root " + broker_root + " connect " + session.id() + " --fdpass' ";
  }
  std::string via() const {
    return "HOME=" + session.dir().path() + " ssh " + via_options() + session.account().name() + "@varko ";
  }
  std::string direct() const { return session.direct_ssh(options()) + " "; }
  std::string broker_root;
};

// Seconds for a shell command run as root (direct) or as the desktop user
// (via); -1 when it failed. What it writes to standard error (sshd's notes
// about the test user's missing home, say) is shown only when it failed.
double timed(const Relay &relay, bool via, const std::string &shell_text) {
  const std::string command = "{ " + shell_text + "; } 2>&1";
  const auto begin = Clock::now();
  int status = -1;
  std::string output;
  if (via) {
    auto text = test_support::run_in_child(relay.session.desktop(), [&] {
      auto run = test_support::shell_command(command);
      return std::to_string(run.status) + "\n" + run.output;
    });
    status = std::atoi(text.c_str());
    output = text;
  } else {
    auto run = test_support::shell_command(command);
    status = run.status;
    output = run.output;
  }
  const double seconds = since(begin);
  if (status != 0) {
    std::printf("  command failed (%d): %s\n", status, output.substr(0, 300).c_str());
    return -1;
  }
  return seconds;
}

void transfer_rows(const Relay &relay, const Options &options, const std::string &name) {
  const std::string size = std::to_string(options.mib) + "M";
  const std::string down = "'head -c " + size + " /dev/zero' > /dev/null";
  const std::string up_feed = "head -c " + size + " /dev/zero | ";
  const std::string up = "'cat > /dev/null'";
  const double mib = static_cast<double>(options.mib);
  auto rate = [&](bool via, bool download) {
    const std::string ssh = via ? relay.via() : relay.direct();
    const double seconds = timed(relay, via, download ? ssh + down : up_feed + ssh + up);
    return seconds > 0 ? mib / seconds : -1;
  };
  print_row(name + " download (MiB/s)",
            run_pairs(
                options.pairs, [&] { return rate(true, true); }, [&] { return rate(false, true); }),
            "%.0f", name == "aes256-gcm" ? ">=0.90" : ">=0.95");
  print_row(name + " upload (MiB/s)",
            run_pairs(
                options.pairs, [&] { return rate(true, false); }, [&] { return rate(false, false); }),
            "%.0f", name == "aes256-gcm" ? ">=0.90" : ">=0.95");
}

void concurrent_rows(const Relay &relay, const Options &options) {
  for (int sessions : {4, 16, 32}) {
    const long each = std::max(1L, options.mib * 1024 / sessions);  // KiB
    const std::string size = std::to_string(each) + "K";
    const std::string expect = std::to_string(each * 1024);
    auto rate = [&](bool via) {
      const std::string ssh = via ? relay.via() : relay.direct();
      // Each session's byte count is checked: a refused one must not pass
      // for a fast one.
      const std::string command =
          "fails=0; for i in $(seq " + std::to_string(sessions) + "); do (" + ssh + "'head -c " + size +
          " /dev/zero' | wc -c | grep -qx " + expect +
          ") & done; for job in $(jobs -p); do wait $job || fails=$((fails+1)); done; "
          "test $fails = 0";
      const double seconds = timed(relay, via, command);
      return seconds > 0 ? static_cast<double>(each * sessions) / 1024 / seconds : -1;
    };
    print_row(std::to_string(sessions) + " downloads (MiB/s total)",
              run_pairs(
                  options.pairs, [&] { return rate(true); }, [&] { return rate(false); }),
              "%.0f", ">=0.90");
  }
}

// p50 in microseconds of `rounds` one-byte round trips through `ssh ... cat`.
double echo_p50(const std::string &ssh, int rounds) {
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(to[0], 0);
    ::dup2(from[1], 1);
    const std::string command = ssh + " -T 'exec cat'";
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  std::vector<double> micros;
  char byte = 'x';
  bool ok = true;
  for (int i = 0; ok && i < rounds + 20; ++i) {
    const auto begin = Clock::now();
    ok = ::write(to[1], &byte, 1) == 1 && ::read(from[0], &byte, 1) == 1;
    // The first round trips include the login.
    if (ok && i >= 20)
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  ::close(to[1]);
  ::close(from[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return ok ? percentile(micros, 0.5) : -1;
}

void echo_row(const Relay &relay, const Options &options) {
  auto p50 = [&](bool via) {
    if (!via) return echo_p50(relay.direct(), options.echoes);
    auto values = numbers_from_child(relay.session.desktop(),
                                     [&] { return std::to_string(echo_p50(relay.via(), options.echoes)); });
    return values.empty() ? -1.0 : values[0];
  };
  print_row("echo round trip p50 (us)",
            run_pairs(
                options.pairs, [&] { return p50(true); }, [&] { return p50(false); }),
            "%.0f", "<=1.25");
}

void sftp_row(const Relay &relay, const Options &options) {
  const std::string files = relay.session.dir().path() + "/files";
  test_support::shell_command("mkdir -p " + files + " && cd " + files +
                              " && for i in $(seq 2000); do head -c 512 /dev/urandom > f$i; done && "
                              "chmod -R a+rX " +
                              files);
  const std::string base = " -q -b - ";
  auto seconds = [&](bool via) {
    const std::string sftp = via ? "HOME=" + relay.session.dir().path() + " sftp" + base +
                                       relay.via_options() + relay.session.account().name() + "@varko"
                                 : "sftp" + base + relay.options() + " -o IdentitiesOnly=yes -i " +
                                       relay.session.key() + " -P " + std::to_string(relay.session.port()) +
                                       " " + relay.session.account().name() + "@127.0.0.1";
    const std::string command = "d=$(mktemp -d) && echo \"get -r " + files + " $d/\" | " + sftp +
                                " >/dev/null && n=$(ls $d/files | wc -l); rm -rf $d; test \"$n\" = 2000";
    return timed(relay, via, command);
  };
  print_row("sftp 2000 small files (s)",
            run_pairs(
                options.pairs, [&] { return seconds(true); }, [&] { return seconds(false); }),
            "%.2f", "<=1.25");
}

std::unique_ptr<test_support::ApprovedKeySession> session_with(const InstalledBroker &broker,
                                                               const std::string &cipher) {
  auto session = std::make_unique<test_support::ApprovedKeySession>(
      broker, test_support::SshdOptions{
                  {"ed25519"}, {"Ciphers " + cipher, "MaxSessions 64", "MaxStartups 200"}, false});
  if (!session->ok()) {
    std::printf("relay: could not store the session: %s\n", session->error().c_str());
    return nullptr;
  }
  return session;
}

void rss_rows(const InstalledBroker &broker, const Relay &relay) {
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
  const std::string many = "fails=0; for i in $(seq 32); do (" + relay.via() +
                           "'head -c 256M /dev/zero' | wc -c | grep -qx 268435456) & done; "
                           "for job in $(jobs -p); do wait $job || fails=$((fails+1)); done; test $fails = 0";
  const double took = timed(relay, true, many);
  done = true;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle = test_support::proc_status_kb(pid, "VmRSS:");
  char text[64];
  std::snprintf(text, sizeof text, "%.1f s for all", took);
  line("RSS 32 sessions x 256 MiB (MB)", std::to_string(peak / 1024) + " peak",
       std::to_string(start_rss / 1024) + " at start", text, "<=64");
  line("RSS idle after (MB)", std::to_string(idle / 1024), std::to_string(start_rss / 1024) + " at start", "",
       "<=24");
}

Options parse(int argc, char **argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--pairs") {
      options.pairs = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--mib") {
      options.mib = std::max(1L, std::strtol(value.c_str(), nullptr, 10));
    } else if (flag == "--echoes") {
      options.echoes = std::max(10, std::atoi(value.c_str()));
    } else if (flag == "--only") {
      std::stringstream rows(value);
      for (std::string row; std::getline(rows, row, ',');) options.only.insert(row);
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return options;
}

std::string uptime() {
  std::ifstream loadavg("/proc/loadavg");
  std::string text;
  std::getline(loadavg, text);
  return text;
}

}  // namespace

int main(int argc, char **argv) {
  if (test_support::isolation_wanted(argc, argv)) return test_support::run_isolated(argc, argv);
  const Options options = parse(argc, argv);
  auto installed = test_support::install_for_benchmark();
  if (!installed) return 1;
  const InstalledBroker &broker = *installed;
  std::printf("service process %d, %d pairs per row, load average %s\n",
              static_cast<int>(broker.service().pid()), options.pairs, uptime().c_str());
  header();
  if (options.wants("status")) {
    std::vector<std::unique_ptr<test_support::TestUser>> users;
    std::vector<test_support::ChildIdentity> desktops;
    for (int i = 0; i < 4; ++i) {
      users.push_back(std::make_unique<test_support::TestUser>());
      if (users.back()->ok()) desktops.push_back(test_support::desktop_identity(*users.back()));
    }
    if (desktops.size() == users.size()) status_rows(broker, desktops, options.pairs);
  }
  if (options.wants("list")) list_rows(broker, options.pairs);
  for (const std::string cipher : {"aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    const bool aes = cipher.rfind("aes", 0) == 0;
    const bool any = aes ? options.wants("relay") || options.wants("concurrent") || options.wants("echo") ||
                               options.wants("sftp") || options.wants("rss")
                         : options.wants("chacha");
    if (!any) continue;
    auto session = session_with(broker, cipher);
    if (!session) continue;
    const Relay relay{*session, cipher, broker.root()};
    const std::string name = aes ? "aes256-gcm" : "chacha20-poly1305";
    if (!aes || options.wants("relay")) transfer_rows(relay, options, name);
    if (aes && options.wants("concurrent")) concurrent_rows(relay, options);
    if (aes && options.wants("echo")) echo_row(relay, options);
    if (aes && options.wants("sftp")) sftp_row(relay, options);
    if (aes && options.wants("rss")) rss_rows(broker, relay);
    session->stop_server();
  }
  std::printf("load average at the end %s\n", uptime().c_str());
  return 0;
}
