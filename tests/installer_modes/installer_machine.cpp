/*
 * Builds the machine each installer test works on and carries results back from processes that run
 * under other identities. SetUp makes the accounts, the records directory and the staging parent
 * that the other methods rely on. stage() fills a staging directory, run() starts the installer
 * from it in forked processes, and its outcome returns through a pipe. Desktops report
 * differently: each leaves a file in records_, and the desktop methods watch and parse that
 * directory. Desktops started directly are noted in started_, which TearDown kills and reaps
 * before it stops the service and removes the records.
 */
#include "installer_machine.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "installation/registry.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/unique_fd.h"
#include "support/run_ledger.h"
#include "support/service_root.h"
#include "support/version_fixtures.h"

namespace installer_test {
namespace {

namespace fs = std::filesystem;

// Both values are pasted in unescaped, so neither may hold a quote or a backslash.
std::string tables(const std::string &product, const std::string &version) {
  return R"({"040904b0":{"ProductName":")" + product + R"(","ProductVersion":")" + version + R"("}})";
}

// A pipe may take only part of the text in one call, so the rest is offered again. An error ends
// the writing silently, and the reader sees a shortened text.
void write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Returns only when every copy of the pipe's write end is closed, or on a read error, with
// whatever came before it.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// A child the test forks goes when its parent goes, even when ctest kills
// the test. Set after the child's last change of identity, which clears it.
void end_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl took effect, and then no signal would ever come. A
  // changed parent pid shows that case.
  if (::getppid() != parent) ::_exit(1);
}

// Asks `done` again each time a file is renamed into or written in the
// directory, until it holds or `limit` has passed.
bool wait_in_directory(const std::string &directory, const std::function<bool()> &done,
                       std::chrono::milliseconds limit) {
  // Watched before the first look: nothing that lands in between is missed.
  platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // Both events are needed: a rename into the directory and the closing of a file written in place
  // are reported separately.
  if (!watch || ::inotify_add_watch(watch.get(), directory.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    ADD_FAILURE() << "cannot watch " << directory;
    return done();
  }
  // The deadline is fixed once, so events that do not satisfy `done` cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // `done` is asked before the time is checked, so it gets one look even with a limit of zero.
  while (!done()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{watch.get(), POLLIN, 0};
    // An interrupted poll falls through: the read finds nothing to wait for, and the loop works
    // out the remaining time afresh.
    if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return done();
    char events[4096];
    // The events only say that something changed; `done` looks at the directory itself. They are
    // drained because unread ones would make the next poll return at once.
    while (::read(watch.get(), events, sizeof events) > 0) {
    }
  }
  return true;
}

}  // namespace

void InstallerMachine::SetUp() {
  ASSERT_TRUE(root_.ok());
  // The desktop runs as the user from inside the root: let it through.
  ::chmod(root_.path().c_str(), 0755);
  if (!user_) user_ = std::make_shared<test_support::TestUser>();
  if (!admin_) admin_ = std::make_shared<test_support::TestUser>(std::vector<std::string>{"sudo"});
  ASSERT_TRUE(user_->ok() && admin_->ok());
  // Desktops of different accounts put their records here, so everyone may write. The sticky bit
  // set last keeps one account from removing or renaming another's files.
  records_ = test_support::make_noted_directory("/run/varko-records-XXXXXX");
  ASSERT_FALSE(records_.empty());
  ::chmod(records_.c_str(), 0777);
  ::chmod(records_.c_str(), 01777);
  // stage() creates only the last level of its path, so this parent must exist first.
  ASSERT_EQ(::mkdir(c("Staging").c_str(), 0755), 0);
}

void InstallerMachine::TearDown() {
  // These are our own unreaped children, so their pids still belong to them even if they have
  // ended by themselves.
  for (pid_t pid : started_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Only a result of false fails here; an empty optional, like true, passes.
  if (root_.ok()) {
    // The service is the installer's child, not ours.
    EXPECT_NE(test_support::kill_service_of(root_.path()), std::optional<bool>(false))
        << "the service outlived its kill";
    platform::ServiceManager manager(root_.path(), platform::virtual_service_accounts());
    (void)manager.delete_service("VarkoBroker");
  }
  test_support::remove_noted_directory(records_);
}

bool InstallerMachine::make_desktop(const std::string &native_path, const std::string &version,
                                    const std::string &product) const {
  auto block = test_support::version_block(version + ".0", tables(product, version));
  if (block.empty()) return false;
  bool made = test_support::make_elf_program_with_block(native_path, block,
                                                        test_support::tool_binary("desktop_standin"));
  return made && ::chmod(native_path.c_str(), 0755) == 0;
}

// Returns the drive C form of the path, which run() expects. A name can be used once per machine,
// because the directory must not exist yet.
std::string InstallerMachine::stage(const std::string &name, const std::string &extra, mode_t mode) const {
  std::string dir = c("Staging/" + name);
  EXPECT_EQ(::mkdir(dir.c_str(), mode), 0);
  // mkdir lets the umask take bits away from `mode`; chmod sets it exactly.
  EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
  fs::copy_file(test_support::broker_binary(), dir + "/varko-broker.exe");
  if (!extra.empty()) std::ofstream(dir + "/varko-broker.exe", std::ios::app | std::ios::binary) << extra;
  ::chmod((dir + "/varko-broker.exe").c_str(), 0755);
  EXPECT_TRUE(make_desktop(dir + "/varko.exe"));
  // The desktop gets the extra bytes as well, so both programs differ between two builds. The
  // uninstaller does not get them.
  if (!extra.empty()) std::ofstream(dir + "/varko.exe", std::ios::app | std::ios::binary) << extra;
  EXPECT_TRUE(make_desktop(dir + "/uninstall.exe", "2.1.0", "Varko Uninstaller"));
  return "C:\\Staging\\" + name;
}

// Uses two processes below the test: a session process that takes on the login session and runs
// the installer, and its child, the person, who plays the caller. The test process keeps its own
// session and identity.
InstallerRun InstallerMachine::run(const std::string &staging, std::vector<std::string> args,
                                   CallerKind caller, const std::vector<std::string> &tracer) const {
  // The staging path must begin with the prefix that stage() returns: "C:\Staging\a" becomes
  // "Staging/a" on the native drive.
  std::string native_staging = c("Staging/" + staging.substr(std::string("C:\\Staging\\").size()));
  std::string program = native_staging + "/varko-broker.exe";
  int out[2];
  // Close-on-exec matters: a service started by the installer outlives the run, and if it held the
  // write end, read_all would never return.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t test = ::getpid();
  pid_t session = ::fork();
  if (session == 0) {
    end_with_parent(test);
    ::close(out[0]);
    const test_support::TestUser &account = caller == CallerKind::kLinkedAdministrator ? *admin_ : *user_;
    // A login opens a new audit session for the process and its children;
    // the unset login uid leaves every session (session 0).
    const std::string login = std::to_string(account.uid()), no_login = "4294967295";
    const bool installer_outside =
        caller == CallerKind::kSessionZero || caller == CallerKind::kInstallerInSessionZero;
    std::ofstream("/proc/self/loginuid") << (installer_outside ? no_login : login);
    // Closed when the caller has run its program (or exited).
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) ::_exit(1);
    const pid_t login_process = ::getpid();
    pid_t person = ::fork();
    if (person == 0) {
      ::close(ready[0]);
      // The person inherits the installer's session, so only the kinds where the two differ write
      // again. This comes before the change of account, while the process still has the privilege.
      if (caller == CallerKind::kCallerInSessionZero) std::ofstream("/proc/self/loginuid") << no_login;
      // For kOtherSession the login uid is the same as the installer's, but writing it again opens
      // a separate session.
      if (caller == CallerKind::kInstallerInSessionZero || caller == CallerKind::kOtherSession)
        std::ofstream("/proc/self/loginuid") << login;
      ::setenv("XDG_RUNTIME_DIR", records_.c_str(), 1);
      ::setenv("DISPLAY", ":77", 1);
      ::setenv("SECRET_OF_CALLER", "x", 1);
      // The elevated administrator stays root and is known as that account only by its login uid.
      // The others drop groups first and the uid last, since without root the groups could no
      // longer be changed.
      if (caller != CallerKind::kLinkedAdministrator) {
        std::vector<gid_t> groups(account.groups().begin(), account.groups().end());
        if (::setgroups(groups.size(), groups.data()) != 0 ||
            ::setresgid(account.gid(), account.gid(), account.gid()) != 0 ||
            ::setresuid(account.uid(), account.uid(), account.uid()) != 0)
          ::_exit(1);
      }
      end_with_parent(login_process);
      if (caller == CallerKind::kExited) ::_exit(0);
      // A program of its own, so that its environment is what it was given.
      ::execl("/bin/sleep", "/bin/sleep", "1000", nullptr);
      ::_exit(1);
    }
    ::close(ready[1]);
    // No byte is ever written: the read ends when exec or exit closes the last write end. Without
    // this wait the installer could meet a caller still changing its identity.
    char byte;
    (void)!::read(ready[0], &byte, 1);
    // An exited caller is reaped here: from then on its number is free for
    // any other process, which the kill below must not hit.
    const bool reaped = caller == CallerKind::kExited && ::waitpid(person, nullptr, 0) == person;
    // Only an argument that is exactly "{pid}" is replaced. For kExited it becomes the number of a
    // process that is already gone.
    for (auto &arg : args) {
      if (arg == "{pid}") arg = std::to_string(person);
    }
    std::vector<std::string> argv = args;
    std::string path = program;
    // The tracer's first entry is the program to run and the rest its options: {"/usr/bin/strace",
    // "-f"} runs strace with "-f", the installer's path, then the installer's arguments.
    if (!tracer.empty()) {
      argv = std::vector<std::string>(tracer.begin() + 1, tracer.end());
      argv.push_back(program);
      argv.insert(argv.end(), args.begin(), args.end());
      path = tracer[0];
    }
    auto result = test_support::run_program(path, argv, {{"VARKO_SYSTEM_ROOT", root_.path()}},
                                            std::chrono::seconds(120));
    if (!reaped) {
      ::kill(person, SIGKILL);
      ::waitpid(person, nullptr, 0);
    }
    // The exit code goes on the first line and the error text after it, so the text may hold
    // newlines of its own.
    write_all(out[1], std::to_string(result.exit_code) + "\n" + result.standard_error);
    ::_exit(0);
  }
  ::close(out[1]);
  // Read before the session is waited for: a long error text could fill the pipe, and the two
  // processes would then wait for each other.
  std::string text = read_all(out[0]);
  ::close(out[0]);
  ::waitpid(session, nullptr, 0);
  InstallerRun run;
  auto cut = text.find('\n');
  // Without a newline the session ended before it could report, and the run keeps its default exit
  // code of -1.
  if (cut == std::string::npos) return run;
  // "1\nfailed\n\n" gives exit code 1 and the text "failed".
  run.exit_code = std::stoi(text.substr(0, cut));
  run.standard_error = text.substr(cut + 1);
  while (!run.standard_error.empty() && run.standard_error.back() == '\n') run.standard_error.pop_back();
  return run;
}

std::vector<DesktopStart> InstallerMachine::desktop_starts() const {
  std::vector<DesktopStart> starts;
  for (const auto &entry : fs::directory_iterator(records_)) {
    std::string name = entry.path().filename().string();
    // Other files share this directory, such as the stay-ms file of keep_started_desktops.
    if (name.rfind("desktop-", 0) != 0) continue;
    std::ifstream in(entry.path());
    DesktopStart start;
    // The conversion stops at the first character that is not a digit, so "desktop-123.txt" gives
    // 123.
    start.pid = static_cast<pid_t>(std::stol(name.substr(std::string("desktop-").size())));
    std::string line;
    while (std::getline(in, line)) {
      // Split at the first '=' only, since values may contain more: "env=DISPLAY=:77" gives the
      // value "DISPLAY=:77", which is split once more below.
      auto eq = line.find('=');
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "uid") start.uid = value;
      if (key == "cwd") start.cwd = value;
      if (key == "argv") start.argv.push_back(value);
      if (key == "env") {
        auto inner = value.find('=');
        start.environment[value.substr(0, inner)] = value.substr(inner + 1);
      }
    }
    starts.push_back(std::move(start));
  }
  return starts;
}

std::vector<DesktopStart> InstallerMachine::wait_for_desktop_starts(std::size_t count,
                                                                    std::chrono::milliseconds limit) const {
  std::vector<DesktopStart> starts;
  wait_in_directory(
      records_,
      [&] {
        // Every look reads all records again, so after a timeout `starts` still holds the last
        // look.
        starts = desktop_starts();
        return starts.size() >= count;
      },
      limit);
  return starts;
}

InstallerRun InstallerMachine::run_starting_desktop(const std::string &staging,
                                                    const std::vector<std::string> &args, CallerKind caller) {
  // Records stay in the directory after their desktops end, so the new start can be told only by a
  // pid that was not there before.
  std::set<pid_t> earlier;
  for (const DesktopStart &start : desktop_starts()) earlier.insert(start.pid);
  InstallerRun outcome = run(staging, args, caller);
  // A failed operation is handed back at once, for the caller to judge, without waiting for a
  // desktop.
  if (outcome.exit_code != 0) return outcome;
  pid_t started = -1;
  wait_in_directory(
      records_,
      [&] {
        for (const DesktopStart &start : desktop_starts()) {
          if (earlier.count(start.pid) == 0) started = start.pid;
        }
        return started > 0;
      },
      test_support::kPeerLimit);
  EXPECT_GT(started, 0) << "the operation started no desktop";
  // Not our child: it may be gone, and reaped, by the time it is looked for.
  EXPECT_TRUE(started <= 0 || wait_for_desktop_exit(started)) << "the desktop " << started << " did not end";
  return outcome;
}

void InstallerMachine::keep_started_desktops(std::chrono::milliseconds stay) const {
  // The setting stays in force for later operations on this machine until it is written again.
  std::ofstream(records_ + "/stay-ms") << stay.count();
}

pid_t InstallerMachine::start_desktop_at(const std::string &native_program) {
  return start_desktop_at(native_program, *user_);
}

pid_t InstallerMachine::start_desktop_at(const std::string &native_program,
                                         const test_support::TestUser &account) {
  const pid_t parent = ::getpid();
  const std::string records = "XDG_RUNTIME_DIR=" + records_;
  // The desktop gets this one variable and nothing of the test's environment, so its record lands
  // in this machine's directory.
  char *const environment[] = {const_cast<char *>(records.c_str()), nullptr};
  const std::vector<gid_t> groups(account.groups().begin(), account.groups().end());
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 ||
        ::setresgid(account.gid(), account.gid(), account.gid()) != 0 ||
        ::setresuid(account.uid(), account.uid(), account.uid()) != 0)
      ::_exit(1);
    end_with_parent(parent);
    ::execle(native_program.c_str(), native_program.c_str(), "--stay", nullptr, environment);
    ::_exit(1);
  }
  if (pid < 0) return -1;
  // Noted before the wait, so TearDown ends and reaps the child even when no record appears and -1
  // is returned.
  started_.push_back(pid);
  // exec keeps the pid, so the record's name is known in advance.
  const std::string record = records_ + "/desktop-" + std::to_string(pid) + ".txt";
  if (!wait_in_directory(
          records_, [&] { return ::access(record.c_str(), F_OK) == 0; }, test_support::kPeerLimit))
    return -1;
  return pid;
}

bool InstallerMachine::desktop_running(pid_t pid) const {
  // With a limit of zero the poll only looks and returns at once.
  return !wait_for_desktop_exit(pid, std::chrono::milliseconds(0));
}

bool InstallerMachine::wait_for_desktop_exit(pid_t pid, std::chrono::milliseconds limit) const {
  // The desktop is our child until TearDown reaps it, so its pid cannot be
  // taken over meanwhile; its pidfd becomes readable when it ends.
  platform::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // ESRCH means that the process is already gone, which counts as ended; other errors count as not
  // ended.
  if (!process) return errno == ESRCH;
  pollfd entry{process.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void InstallerMachine::register_in_own_hive(const test_support::TestUser &account,
                                            const std::string &directory) const {
  const std::string profile = c("Users/" + account.name());
  // An existing directory is accepted, so several accounts can be registered on one machine.
  ASSERT_TRUE(::mkdir(c("Users").c_str(), 0755) == 0 || errno == EEXIST);
  ASSERT_TRUE(::mkdir(profile.c_str(), 0700) == 0 || errno == EEXIST);
  // The hive is written under the account's own identity, which could not enter a profile that
  // root owns with mode 0700.
  ASSERT_EQ(::chown(profile.c_str(), account.uid(), account.gid()), 0);
  test_support::ChildIdentity identity;
  identity.uid = account.uid();
  identity.gid = account.gid();
  identity.groups = account.groups();
  // The identity changes only in the child. Its answer comes back as text, "ok" or the error, so a
  // failed assertion below shows the reason.
  std::string written = test_support::run_in_child(identity, [&] {
    auto hive = platform::RegistryHive::current_user(platform::user_profile_path(account.name()));
    auto saved =
        installation::registry::write_string_value(hive, installation::registry::kProductKey, "", directory);
    return saved ? std::string("ok") : saved.error();
  });
  ASSERT_EQ(written, "ok");
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string InstallerMachine::read_file(const std::string &native) const {
  std::ifstream in(native, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, std::string> InstallerMachine::tree(const std::string &native) const {
  std::map<std::string, std::string> files;
  std::error_code error;
  // A missing directory gives an empty map, and an error on the way ends the walk with the files
  // found so far. Empty directories leave no trace in the result.
  for (auto it = fs::recursive_directory_iterator(native, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file())
      files[fs::relative(it->path(), native).string()] = read_file(it->path().string());
  }
  return files;
}

}  // namespace installer_test
