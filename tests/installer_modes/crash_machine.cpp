#include "crash_machine.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>

#include "installation/registry.h"
#include "platform/accounts.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/scm.h"
#include "support/installed_broker.h"
#include "support/run_ledger.h"
#include "support/run_program.h"
#include "support/service_root.h"

namespace installer_test {
namespace {

namespace fs = std::filesystem;

constexpr const char *kPackage[] = {"varko.exe", "varko-broker.exe", "uninstall.exe"};

// Names that exist only while an installer runs, or files outside the
// transaction (a rollback leaves the newest update helper, of the same
// version, in place); leftovers() looks at the first kind.
bool transient(const std::string &relative) {
  std::string name = relative.substr(relative.rfind('/') + 1);
  return name.empty() || name[0] == '.' || name.ends_with(".pending") ||
         name == "varko-update-helper-2.1.0.exe";
}

// The whole file, read in one pass into a buffer of its size.
std::string contents(const std::string &native) {
  std::string data;
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return data;
  struct stat info {};
  if (::fstat(fd, &info) == 0) data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    data.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return data;
}

std::string sha256_hex(const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string digest_of(const std::string &native) {
  if (::access(native.c_str(), F_OK) != 0) return "<absent>";
  return sha256_hex(contents(native));
}

// Names directly in a native directory.
std::vector<std::string> names_in(const std::string &native) {
  std::vector<std::string> names;
  std::error_code error;
  for (auto it = fs::directory_iterator(native, error); !error && it != fs::directory_iterator();
       it.increment(error))
    names.push_back(it->path().filename().string());
  return names;
}

std::size_t occurrences(const std::string &text, const std::string &what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// The processes of this test's namespace whose image reads as one of
// `images` and whose status file passes `wanted`, up to `most` of them.
std::vector<pid_t> processes_of(const std::set<std::string> &images,
                                const std::function<bool(const std::string &)> &wanted, std::size_t most) {
  std::vector<pid_t> found;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc", error);
       !error && it != fs::directory_iterator() && found.size() < most; it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    if (!images.count(fs::read_symlink(it->path() / "exe", unreadable).string())) continue;
    if (wanted(contents(it->path().string() + "/status")))
      found.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return found;
}

// A process of this test's namespace that runs `program` and whose status
// file passes `wanted`; 0 when there is none.
pid_t process_of(const std::string &program, const std::function<bool(const std::string &)> &wanted) {
  const std::vector<pid_t> found = processes_of({program}, wanted, 1);
  return found.empty() ? 0 : found.front();
}

bool not_ended(const std::string &status) { return status.find("\nState:\tZ") == std::string::npos; }

// One stopped in a group stop under its tracer.
pid_t stopped_process_of(const std::string &program) {
  return process_of(program, [](const std::string &status) {
    return status.find("\nState:\tt") != std::string::npos || status.find("\nState:\tT") != std::string::npos;
  });
}

// The three program images of a package, made once per test program in a
// root-owned directory under /run and removed by the process that made them.
class PackageImages {
 public:
  ~PackageImages() {
    if (!directory_.empty() && ::getpid() == maker_) test_support::remove_noted_directory(directory_);
  }

  // The directory, made with `make_desktop` for the two desktop programs.
  std::string directory(const std::function<bool(const std::string &, const std::string &)> &make_desktop) {
    std::lock_guard lock(mutex_);
    if (!directory_.empty()) return directory_;
    const std::string made = test_support::make_noted_directory("/run/varko-test-XXXXXX");
    if (made.empty()) return "";
    bool ok = ::chmod(made.c_str(), 0755) == 0 &&
              test_support::run_command({"/usr/bin/objcopy", "--strip-debug", test_support::broker_binary(),
                                         made + "/varko-broker.exe"}) == 0 &&
              make_desktop(made + "/varko.exe", "Varko") &&
              make_desktop(made + "/uninstall.exe", "Varko Uninstaller");
    if (!ok) {
      test_support::remove_noted_directory(made);
      return "";
    }
    directory_ = made;
    maker_ = ::getpid();
    return directory_;
  }

 private:
  std::mutex mutex_;
  std::string directory_;
  pid_t maker_ = 0;
};

PackageImages &package_images() {
  static PackageImages images;
  return images;
}

}  // namespace

std::vector<SweepShard> sweep_shards(int count) {
  std::vector<SweepShard> all;
  for (int i = 0; i < count; ++i) all.push_back({i, count});
  return all;
}

std::string sweep_shard_name(const ::testing::TestParamInfo<SweepShard> &info) {
  char name[32];
  std::snprintf(name, sizeof name, "Shard%02dOf%02d", info.param.index + 1, info.param.count);
  return name;
}

std::vector<DeployEnd> deploy_ends() {
  return {{"AtTheDeploysEnd", false}, {"FoundByTheRecoveryMode", true}};
}

std::string deploy_end_name(const ::testing::TestParamInfo<DeployEnd> &info) { return info.param.name; }

void PrintTo(const DeployEnd &end, std::ostream *out) { *out << end.name; }

CrashMachine::CrashMachine() {
  static std::shared_ptr<test_support::TestUser> user = std::make_shared<test_support::TestUser>();
  static std::shared_ptr<test_support::TestUser> admin =
      std::make_shared<test_support::TestUser>(std::vector<std::string>{"sudo"});
  user_ = user;
  admin_ = admin;
}

void PrintTo(const SweepShard &shard, std::ostream *out) {
  *out << "shard " << shard.index + 1 << " of " << shard.count;
}

const std::vector<std::string> &CrashMachine::deploy_args() {
  static const std::vector<std::string> args = {"--deploy-desktop", "C:\\Apps\\Varko", "{pid}", "install"};
  return args;
}

std::string CrashMachine::stage_program(const std::string &name, const std::string &extra) {
  const std::string images =
      package_images().directory([this](const std::string &path, const std::string &product) {
        return make_desktop(path, "2.1.0", product);
      });
  EXPECT_FALSE(images.empty()) << "the package images could not be made";
  const std::string directory = c("Staging/" + name);
  EXPECT_EQ(::mkdir(directory.c_str(), 0755), 0);
  for (const char *file : kPackage) {
    std::error_code error;
    fs::copy_file(images + "/" + file, directory + "/" + file, error);
    EXPECT_FALSE(error) << file << ": " << error.message();
    ::chmod((directory + "/" + file).c_str(), 0755);
  }
  // Two builds of one version differ in their bytes.
  if (!extra.empty()) {
    for (const char *file : {"varko-broker.exe", "varko.exe"})
      std::ofstream(directory + "/" + file, std::ios::app | std::ios::binary) << extra;
  }
  return "C:\\Staging\\" + name;
}

std::map<std::string, std::string> CrashMachine::digests(const std::string &native) const {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(native, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file())
      files[fs::relative(it->path(), native).string()] = sha256_hex(contents(it->path().string()));
  }
  return files;
}

Snapshot CrashMachine::snapshot() const {
  Snapshot state;
  for (const auto &[name, digest] : digests(c("Apps/Varko"))) {
    if (!transient(name)) state["apps/" + name] = digest;
  }
  for (const auto &[name, digest] : digests(program_directory())) {
    if (transient(name) || (name.rfind("installation/", 0) == 0 && name != "installation/active.json"))
      continue;
    state["prog/" + name] = digest;
  }
  state["hklm"] = contents(root_.native("registry/HKLM.json"));
  // The registration's values as the installer reads them.
  auto registration = installation::registry::snapshot_registration();
  std::string values = registration.product.value_or("<absent>");
  for (const auto &value : registration.uninstall) values += "|" + value.value_or("<absent>");
  state["registration"] = values;
  std::string database = c("ProgramData/VarkoBroker/credentials.v1.db");
  if (::access(database.c_str(), F_OK) == 0) state["db"] = database_content(database);
  return state;
}

// The content as sqlite3 dumps it from a copy, a hot journal that a kill
// left beside it applied as the service would on its next open (a clean
// close rewrites header bytes, so the file's bytes are not compared).
std::string CrashMachine::database_content(const std::string &database) const {
  std::string copy = root_.native("db-copy");
  test_support::remove_tree(copy);
  ::mkdir(copy.c_str(), 0700);
  for (const std::string suffix : {"", "-journal"}) {
    if (::access((database + suffix).c_str(), F_OK) == 0)
      std::ofstream(copy + "/c.db" + suffix, std::ios::binary) << contents(database + suffix);
  }
  auto dump = test_support::run_program("/usr/bin/sqlite3", {copy + "/c.db", ".dump"});
  test_support::remove_tree(copy);
  return dump.standard_output + dump.standard_error;
}

std::string CrashMachine::differences(const Snapshot &state, const Snapshot &old) {
  std::string out;
  for (const auto &[key, bytes] : state) {
    auto was = old.find(key);
    if (was == old.end() || was->second != bytes) out += key + " ";
  }
  for (const auto &[key, bytes] : old) {
    if (!state.count(key)) out += "-" + key + " ";
  }
  return out;
}

bool CrashMachine::is_installed(const Snapshot &state, const std::string &staging_name) const {
  const std::string staged = c("Staging/" + staging_name + "/");
  auto same = [&](const std::string &key, const std::string &file) {
    auto found = state.find(key);
    return found != state.end() && found->second == digest_of(staged + file);
  };
  auto record = contents(installation_directory() + "/active.json");
  return same("apps/varko.exe", "varko.exe") && same("prog/varko-broker.exe", "varko-broker.exe") &&
         same("prog/uninstall.exe", "uninstall.exe") &&
         digest_of(program_directory() + "/varko-update-helper-2.1.0.exe") ==
             digest_of(staged + "varko-broker.exe") &&
         state.count("prog/installation/active.json") &&
         state.at("prog/installation/active.json") == sha256_hex(record) &&
         record.find(digest_of(staged + "varko.exe")) != std::string::npos;
}

::testing::AssertionResult CrashMachine::service_answers() const {
  auto status = test_support::run_program(test_support::tool_binary("varko_client"),
                                          {"--root", root_.path(), "status"}, {}, std::chrono::seconds(60));
  if (status.exit_code == 0 && status.standard_output.find("\"version\":2") != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status: exit " << status.exit_code << " " << status.standard_output
                                       << status.standard_error << "\n"
                                       << service_manager_view();
}

// How the namespace's init saw a process end: a service killed (by whom
// cannot be told here, but a crash shows as SIGSEGV or SIGABRT) or one that
// exited by itself.
namespace {
std::string how_it_ended(pid_t pid) {
  const std::optional<int> status = test_support::ended_status_of(pid, test_support::kPeerLimit);
  if (!status) return "no end noted by the namespace's init";
  if (WIFSIGNALED(*status)) return "ended by signal " + std::to_string(WTERMSIG(*status));
  return "exited with " + std::to_string(WEXITSTATUS(*status));
}
}  // namespace

// What the service manager knows when the service does not answer: a
// process that ended without a last report (exit code 1067), one that
// reported itself stopped (its own exit code), one that never got as far as
// running, or a launch record that names another process than the report.
std::string CrashMachine::service_manager_view() const {
  platform::ServiceManager manager(root_.path(), platform::virtual_service_accounts());
  std::ostringstream view;
  if (auto status = manager.query_status("VarkoBroker")) {
    view << "manager: state " << status->status.current_state << ", exit code "
         << status->status.win32_exit_code << ", process " << status->process_id;
  } else {
    view << "manager: query failed with " << status.error();
  }
  const std::string record = root_.native("services/VarkoBroker/");
  const std::string launch = contents(record + "launch");
  view << "\nlaunch record: " << launch << "report: " << contents(record + "status/state");
  // The manager counts a process as the service only while its program,
  // account and start time are the launched ones: what the launched
  // process is now tells a death from a process it no longer recognises.
  const std::string after = launch.starts_with("pid=") ? launch.substr(4) : "";
  const std::string pid = after.substr(0, after.find_first_not_of("0123456789"));
  if (!pid.empty()) {
    std::error_code unreadable;
    const std::string proc = "/proc/" + pid;
    const std::string status = contents(proc + "/status");
    view << "process " << pid << ": " << (status.empty() ? "gone" : "present") << ", image "
         << fs::read_symlink(proc + "/exe", unreadable).string() << "\n"
         << status.substr(0, status.find("\nTgid"));
    if (status.empty() || !not_ended(status)) view << "\n" << how_it_ended(std::stoi(pid));
  }
  // A service process the manager does not name (a second start replaced
  // the launch record and report of one that still runs) tells a start that
  // took the place of a running service from one that died.
  view << "\nprocesses of the service:";
  for (const platform::ProcessHandle &process : service_processes()) {
    std::error_code unreadable;
    view << " " << process.pid() << " ("
         << fs::read_symlink("/proc/" + std::to_string(process.pid()) + "/exe", unreadable).string() << ")";
  }
  return view.str();
}

std::string CrashMachine::running_start() const {
  platform::ServiceManager manager(root_.path(), platform::virtual_service_accounts());
  auto status = manager.query_status("VarkoBroker");
  if (!status || status->status.current_state == platform::kServiceStopped) return "";
  return contents(root_.native("services/VarkoBroker/launch"));
}

bool CrashMachine::service_stopped() const {
  platform::ServiceManager manager(root_.path(), platform::virtual_service_accounts());
  auto status = manager.query_status("VarkoBroker");
  return !status || status->status.current_state == platform::kServiceStopped;
}

namespace {

bool service_account_uid(uid_t uid) {
  return uid >= platform::kVirtualUidFirst && uid <= platform::kVirtualUidLast;
}

// The manager starts a service as its account, with its system root in the
// environment: the two tell this root's service from another root's, and
// neither changes when its program file is moved or removed.
bool service_of_root(const platform::ProcessHandle &process, const std::string &root) {
  const auto uids = platform::process_uids(process);
  if (!uids || !(service_account_uid(uids->real) || service_account_uid(uids->effective) ||
                 service_account_uid(uids->saved)))
    return false;
  const auto environment =
      platform::process_environment(process, {std::string(platform::kSystemRootVariable)});
  return environment &&
         std::find(environment->begin(), environment->end(),
                   std::string(platform::kSystemRootVariable) + "=" + root) != environment->end();
}

int ms_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

}  // namespace

std::vector<platform::ProcessHandle> CrashMachine::service_processes() const {
  const fs::path program = program_directory() + "/varko-broker.exe";
  std::vector<platform::ProcessHandle> found;
  // The layer reads an image without its " (deleted)" and leaves out
  // processes that have ended (zombies run nothing).
  for (const platform::ProcessEntry &entry : platform::enumerate_processes()) {
    auto process = platform::open_process(entry.pid);
    if (process && (entry.image == program || service_of_root(*process, root_.path())) &&
        platform::process_alive(*process))
      found.push_back(std::move(*process));
  }
  return found;
}

bool CrashMachine::service_gone(std::chrono::milliseconds limit) const {
  platform::ServiceManager manager(root_.path(), platform::virtual_service_accounts());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Watching first: a change right after the look still wakes the wait.
    const platform::ServiceStatusWatch watch(root_.path(), "VarkoBroker");
    const bool registered = static_cast<bool>(manager.query_status("VarkoBroker"));
    const std::vector<platform::ProcessHandle> left =
        registered ? std::vector<platform::ProcessHandle>{} : service_processes();
    if (!registered && left.empty()) return true;
    if (ms_until(deadline) == 0) return false;
    if (!left.empty()) {
      (void)platform::wait_process_exit(left.front(), ms_until(deadline));
    } else if (!watch.wait_until(deadline) && !watch.valid()) {
      ::poll(nullptr, 0, 20);  // no watch to wake on: look again shortly
    }
  }
}

bool CrashMachine::kill_service() const {
  return test_support::kill_service_of(root_.path()).value_or(false);
}

bool CrashMachine::wait_for_service_tools(std::chrono::milliseconds limit) const {
  const std::string program = program_directory() + "/varko-broker.exe";
  // The service runs as its own account; so does the copy that the manager
  // forks for it, once it has taken that identity.
  return test_support::eventually(
      [&] {
        return processes_of(
                   {program, program + " (deleted)"},
                   [](const std::string &status) {
                     return not_ended(status) && status.find("\nUid:\t0\t") != std::string::npos;
                   },
                   1)
            .empty();
      },
      limit);
}

std::vector<std::string> CrashMachine::leftovers() const {
  std::vector<std::string> found;
  auto look = [&](const std::string &label, const std::string &native, auto &&left_over) {
    for (const std::string &name : names_in(native)) {
      if (left_over(name)) found.push_back(label + name);
    }
  };
  look("installation/", installation_directory(),
       [](const std::string &name) { return name != "operation.lock" && name != "active.json"; });
  look("prog/", program_directory(),
       [](const std::string &name) { return name[0] == '.' || name.ends_with(".pending"); });
  look("apps/", c("Apps/Varko"), [](const std::string &name) { return transient(name); });
  // Copies of the database that were being made or put back.
  look("data/", c("ProgramData/VarkoBroker"),
       [](const std::string &name) { return name.ends_with(".pending"); });
  // A copy of the machine hive that a change cut short was writing.
  look("registry/", root_.native("registry"),
       [](const std::string &name) { return name.ends_with(".pending"); });
  return found;
}

namespace {

// Whether `tracer` traces every thread of `pid`.
bool traces_every_thread(pid_t pid, pid_t tracer) {
  std::error_code error;
  bool any = false;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    const pid_t thread = static_cast<pid_t>(std::stol(it->path().filename().string()));
    if (test_support::proc_status_kb(thread, "TracerPid:") != tracer) return false;
    any = true;
  }
  return any && !error;
}

}  // namespace

HeldStopReport::HeldStopReport(const std::string &root) : trace_(root + "/held-stop.trace") {
  platform::ServiceManager manager(root, platform::virtual_service_accounts());
  auto status = manager.query_status("VarkoBroker");
  if (!status || status->process_id <= 0) return;
  const pid_t pid = static_cast<pid_t>(status->process_id);
  auto process = platform::open_process(pid);
  if (!process) return;
  service_.emplace(std::move(*process));
  // A report is written whole under this name and then renamed into place;
  // the signal comes as the open returns, before a byte of it is written.
  // The first such open once the service runs is that of its last report.
  const std::string report = root + "/services/VarkoBroker/status/state.new";
  tracer_.emplace(
      std::vector<std::string>{"/usr/bin/strace", "-qq", "-f", "-o", trace_, "-p", std::to_string(pid), "-P",
                               report, "-e", "trace=openat", "-e", "inject=openat:signal=STOP:when=1"},
      "/dev/null");
  traced_ = test_support::eventually([&] { return traces_every_thread(pid, tracer_->pid()); },
                                     test_support::kPeerLimit);
}

HeldStopReport::~HeldStopReport() {
  // The tracer goes first, so that nothing stops the service once it is let
  // go; a service held in its stop stays so without it.
  tracer_.reset();
  if (service_ && !released_) ::kill(service_->pid(), SIGCONT);
  std::remove(trace_.c_str());
}

bool HeldStopReport::held() const {
  if (!service_ || released_) return false;
  const std::string status = contents("/proc/" + std::to_string(service_->pid()) + "/status");
  return contents(trace_).find("--- stopped by SIGSTOP ---") != std::string::npos &&
         (status.find("\nState:\tt") != std::string::npos || status.find("\nState:\tT") != std::string::npos);
}

bool HeldStopReport::release() {
  if (!held()) return false;
  released_ = ::kill(service_->pid(), SIGCONT) == 0;
  return released_;
}

ReleaseWhenStopWaitedFor::ReleaseWhenStopWaitedFor(const CrashMachine &machine, std::string staging,
                                                   pid_t service, std::function<bool()> release) {
  watcher_ =
      std::thread([this, &machine, staging = std::move(staging), service, release = std::move(release)] {
        while (!done_) {
          if (machine.installer_waits_on(staging, service, kCommandPause, kStopToEndPause)) {
            released_ = release();
            return;
          }
          ::poll(nullptr, 0, 10);
        }
      });
}

ReleaseWhenStopWaitedFor::~ReleaseWhenStopWaitedFor() {
  done_ = true;
  watcher_.join();
}

namespace {

// The service's control thread: the one that waits, without a time limit,
// in poll on its two descriptors (the control signals and the end of the
// service main).
pid_t control_thread_of(pid_t service) {
  for (const BlockedCall &call : blocked_calls(service)) {
    if (call.number == kPollCall && call.poll_count == 2 && call.poll_limit_ms == kPollForever)
      return call.thread;
  }
  return 0;
}

}  // namespace

HeldStopControl::HeldStopControl(pid_t service) : let_go_(::eventfd(0, EFD_CLOEXEC)) {
  pid_t thread = 0;
  test_support::eventually([&] { return (thread = control_thread_of(service)) > 0; });
  if (thread <= 0 || !let_go_) return;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  platform::UniqueFd ready_read(ready[0]), ready_write(ready[1]);
  // ptrace binds a tracee to the thread that seized it: one thread holds
  // and lets go.
  holder_ = std::thread([this, thread, told = std::move(ready_write)]() mutable {
    hold(thread);
    const char byte = held_ ? 1 : 0;
    [[maybe_unused]] auto wrote = ::write(told.get(), &byte, 1);
    told.reset();
    if (!held_) return;
    pollfd wait{let_go_.get(), POLLIN, 0};
    while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
    }
    ::ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
  });
  char byte = 0;
  [[maybe_unused]] auto got = ::read(ready_read.get(), &byte, 1);
}

void HeldStopControl::hold(pid_t thread) {
  if (::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0) return;
  int status = 0;
  if (::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0 ||
      ::waitpid(thread, &status, __WALL) != thread)
    return;
  held_ = WIFSTOPPED(status);
}

void HeldStopControl::release() {
  held_ = false;
  if (let_go_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto wrote = ::write(let_go_.get(), &one, sizeof one);
  }
  if (holder_.joinable()) holder_.join();
}

bool HeldStopReport::wait_for_end(std::chrono::milliseconds limit) const {
  return !service_ || platform::wait_process_exit(*service_, test_support::in_ms(limit));
}

std::vector<TracedCall> CrashMachine::traced_deploy(const std::string &staging, const std::string &calls,
                                                    InstallerRun *outcome) {
  return traced_run(staging, deploy_args(), calls, outcome);
}

std::vector<TracedCall> CrashMachine::traced_run(const std::string &staging,
                                                 const std::vector<std::string> &args,
                                                 const std::string &calls, InstallerRun *outcome) {
  const std::string trace = root_.native("deploy.trace");
  *outcome = run(staging, args, CallerKind::kStandard,
                 {"/usr/bin/strace", "-qq", "-y", "-o", trace, "-e", "trace=" + calls});
  std::vector<TracedCall> traced;
  std::map<std::string, int> counts;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    auto paren = line.find('(');
    if (line.empty() || line[0] < 'a' || line[0] > 'z' || paren == std::string::npos) continue;
    TracedCall call{line.substr(0, paren), 0, "", line};
    call.n = ++counts[call.call];
    // With -y a descriptor reads "16</path/of/it>".
    auto open = line.find('<', paren);
    auto digits = line.find_first_not_of("0123456789", paren + 1);
    if (open != std::string::npos && digits == open && open > paren + 1)
      call.path = line.substr(open + 1, line.find('>', open) - open - 1);
    traced.push_back(std::move(call));
  }
  std::remove(trace.c_str());
  return traced;
}

InstallerRun CrashMachine::deploy_with_fault(const std::string &staging, const FaultPoint &point,
                                             const std::string &error) {
  return run_with_fault(staging, deploy_args(), point, error);
}

InstallerRun CrashMachine::run_with_fault(const std::string &staging, const std::vector<std::string> &args,
                                          const FaultPoint &point, const std::string &error) {
  std::string fault = error.empty() ? "signal=KILL" : "error=" + error;
  return run(staging, args, CallerKind::kStandard,
             {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=" + point.call, "-e",
              "inject=" + point.call + ":" + fault + ":when=" + std::to_string(point.n)});
}

InstallerRun CrashMachine::deploy_held_at(const std::string &staging, const FaultPoint &point,
                                          const std::function<void()> &meanwhile) {
  int stops = 0;
  InstallerRun outcome =
      deploy_stopped_at_each(staging,
                             {"-e", "trace=" + point.call, "-e",
                              "inject=" + point.call + ":signal=STOP:when=" + std::to_string(point.n)},
                             [&] {
                               if (++stops == 1) meanwhile();
                             });
  EXPECT_EQ(stops, 1) << "the deploy did not stop at " << point.call << " #" << point.n;
  return outcome;
}

std::string CrashMachine::staged_program(const std::string &staging) const {
  return c("Staging/" + staging.substr(staging.rfind('\\') + 1) + "/varko-broker.exe");
}

std::vector<pid_t> CrashMachine::installer_processes(const std::string &staging) const {
  return processes_of({staged_program(staging)}, not_ended, std::numeric_limits<std::size_t>::max());
}

bool CrashMachine::installer_waits_on(const std::string &staging, pid_t service,
                                      std::chrono::milliseconds above,
                                      std::chrono::milliseconds up_to) const {
  struct stat record {};
  if (service <= 0 || ::stat(root_.native("services/VarkoBroker").c_str(), &record) != 0) return false;
  for (pid_t installer : installer_processes(staging)) {
    for (const BlockedCall &call : blocked_calls(installer)) {
      if (call.number != kPollCall || call.poll_count != 2 || call.poll_limit_ms <= above.count() ||
          call.poll_limit_ms > up_to.count())
        continue;
      const auto watched = test_support::polled_descriptors(installer, call);
      if (watched.size() == 2 &&
          std::find(watched[0].watched_inodes.begin(), watched[0].watched_inodes.end(), record.st_ino) !=
              watched[0].watched_inodes.end() &&
          watched[1].process == service)
        return true;
    }
  }
  return false;
}

InstallerRun CrashMachine::deploy_stopped_at_each(const std::string &staging,
                                                  const std::vector<std::string> &stops,
                                                  const std::function<void()> &at_each_stop) {
  const std::string trace = root_.native("held.trace");
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return {};
  const pid_t test = ::getpid();
  // run() waits for the deploy's end: it runs in a child while this process
  // watches for the stops.
  const pid_t runner = ::fork();
  if (runner == 0) {
    ::close(result[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != test) ::_exit(1);
    std::vector<std::string> tracer = {"/usr/bin/strace", "-qq", "-o", trace};
    tracer.insert(tracer.end(), stops.begin(), stops.end());
    InstallerRun outcome = run(staging, deploy_args(), CallerKind::kStandard, tracer);
    const std::string text = std::to_string(outcome.exit_code) + "\n" + outcome.standard_error;
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(result[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(result[1]);
  const std::string program = staged_program(staging);
  // Each stop is one more line of the trace; the deploy has ended once its
  // runner has written (or closed) the result pipe.
  for (std::size_t handled = 0;;) {
    pid_t held = 0;
    bool ended = false;
    test_support::eventually([&] {
      pollfd done{result[0], POLLIN, 0};
      if (::poll(&done, 1, 0) == 1) return ended = true;
      return occurrences(contents(trace), "--- stopped by SIGSTOP ---") > handled &&
             (held = stopped_process_of(program)) > 0;
    });
    if (ended || held == 0) break;
    ++handled;
    at_each_stop();
    ::kill(held, SIGCONT);
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(result[0]);
  ::waitpid(runner, nullptr, 0);
  std::remove(trace.c_str());
  InstallerRun outcome;
  const auto cut = text.find('\n');
  if (cut == std::string::npos) return outcome;
  outcome.exit_code = std::stoi(text.substr(0, cut));
  outcome.standard_error = text.substr(cut + 1);
  while (!outcome.standard_error.empty() && outcome.standard_error.back() == '\n')
    outcome.standard_error.pop_back();
  return outcome;
}

}  // namespace installer_test
