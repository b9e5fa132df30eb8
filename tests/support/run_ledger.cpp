#include "support/run_ledger.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "support/limits.h"
#include "support/run_program.h"
#include "support/system_root.h"
#include "support/test_users.h"

namespace test_support {

namespace {

constexpr char kLedgerVariable[] = "VARKO_TEST_LEDGER";
constexpr char kLedgerSuffix[] = ".ledger";
constexpr char kGroupMarkerSuffix[] = ".group-missing";

std::string random_hex() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) return "0";
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

// The ledger this process notes into; read once, before any test can change
// the environment.
const std::string &own_ledger() {
  static const std::string path = [] {
    const char *value = std::getenv(kLedgerVariable);
    return std::string(value ? value : "");
  }();
  return path;
}

void append_line(const std::string &ledger, const std::string &line) {
  if (ledger.empty()) return;
  const int fd = ::open(ledger.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  // One write with O_APPEND: lines of concurrent writers never interleave.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// A directory fd held with an exclusive flock while the shared-group markers
// are looked at or changed.
class DirectoryLock {
 public:
  DirectoryLock() : fd_(::open(ledger_directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryLock(const DirectoryLock &) = delete;
  DirectoryLock &operator=(const DirectoryLock &) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool make_ledger_directory() {
  const std::string dir = ledger_directory();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

bool group_exists(const std::string &name) {
  std::vector<char> buffer(16384);
  struct group entry;
  struct group *found = nullptr;
  return ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

std::vector<pid_t> process_ids() {
  std::vector<pid_t> pids;
  DIR *proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent *entry = ::readdir(proc)) {
    char *end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

// Kills every process for which `ours` holds, through a pidfd opened before
// the check, so that a reused pid is never hit.
template <class Ours>
void kill_processes(Ours ours) {
  for (pid_t pid : process_ids()) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    if (ours(pid)) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
  }
}

bool runs_from_inside(pid_t pid, const std::string &dir) {
  std::error_code error;
  const auto image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
  return !error && image.starts_with(dir + "/");
}

bool runs_as(pid_t pid, uid_t uid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid;
}

bool reclaim_user(const std::string &name) {
  const passwd *entry = ::getpwnam(name.c_str());
  if (entry == nullptr) return true;
  const uid_t uid = entry->pw_uid;
  kill_processes([uid](pid_t pid) { return runs_as(pid, uid); });
  const int status = run_account_tool({"/usr/sbin/userdel", name});
  return status == 0 || status == 6;  // 6: no such user
}

bool reclaim_group(const std::string &name) {
  if (!group_exists(name)) return true;
  const int status = run_account_tool({"/usr/sbin/groupdel", name});
  return status == 0 || status == 6;
}

bool reclaim_directory(const std::string &path) {
  if (path.empty() || path[0] != '/') return true;
  kill_processes([&path](pid_t pid) { return runs_from_inside(pid, path); });
  remove_tree(path);
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0;
}

bool reclaim_file(const std::string &noted) {
  std::istringstream fields(noted);
  ino_t inode = 0;
  std::string path;
  if (!(fields >> inode >> path)) return true;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(path.c_str());
  return true;
}

struct Item {
  std::string kind;
  std::string what;
  bool operator==(const Item &) const = default;
};

// The account files a process sees (/etc, which a mount namespace of its
// own may have replaced with a copy) and that namespace.
struct AccountView {
  std::string files;
  std::string mount_namespace;
};

const AccountView &own_account_view() {
  static const AccountView view = [] {
    AccountView seen;
    struct stat st;
    if (::stat("/etc", &st) == 0) seen.files = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    std::error_code error;
    seen.mount_namespace = std::filesystem::read_symlink("/proc/self/ns/mnt", error).string();
    return seen;
  }();
  return view;
}

// The line that names the account files a ledger's or a marker's run saw.
std::string account_line(const AccountView &view) {
  return "accounts " + view.files + " " + view.mount_namespace + "\n";
}

struct Ledger {
  // What it lists as made and not gone since, in the order made.
  std::vector<Item> outstanding;
  // The account files its run saw; none for a ledger that does not say
  // (one of an earlier build, read as this process's own).
  std::optional<AccountView> made_in;
};

Ledger read_ledger(int fd) {
  std::string text;
  char buffer[8192];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  Ledger ledger;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string verb, kind, what;
    if (!(fields >> verb >> kind) || !std::getline(fields >> std::ws, what)) continue;
    const Item item{kind, what};
    if (verb == "accounts") ledger.made_in = AccountView{kind, what};
    if (verb == "made" &&
        std::find(ledger.outstanding.begin(), ledger.outstanding.end(), item) == ledger.outstanding.end())
      ledger.outstanding.push_back(item);
    if (verb == "gone") std::erase(ledger.outstanding, item);
  }
  return ledger;
}

bool mount_namespace_alive(const std::string &name) {
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path() / "ns" / "mnt", unreadable).string() == name) return true;
  }
  return false;
}

// Accounts first (their processes with them), then groups, then directories.
bool reclaim_items(const std::vector<Item> &items) {
  bool all = true;
  for (std::string_view kind : {kMadeUser, kMadeGroup, kMadeDirectory, kMadeFile}) {
    for (const auto &item : items) {
      if (item.kind != kind) continue;
      if (kind == kMadeUser) all = reclaim_user(item.what) && all;
      if (kind == kMadeGroup) all = reclaim_group(item.what) && all;
      if (kind == kMadeDirectory) all = reclaim_directory(item.what) && all;
      if (kind == kMadeFile) all = reclaim_file(item.what) && all;
    }
  }
  return all;
}

// True while some other run holds its ledger.
bool other_runs_alive() {
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(ledger_directory(), error)) {
    if (!entry.path().filename().string().ends_with(kLedgerSuffix)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    if (held) return true;
  }
  return false;
}

// A shared group that a run found missing is deleted once the last run has
// ended and nothing else uses it; the marker stays until then. (While runs
// overlap, one of them may be between looking the group up and giving its
// key directory to it: deleting it then would pull it from under that run.)
void release_shared_groups() {
  DirectoryLock lock;
  if (!lock.ok() || other_runs_alive()) return;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(ledger_directory(), error)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(kGroupMarkerSuffix)) continue;
    // "<group>@<files>": the group is missing from the account files named.
    std::string group = file.substr(0, file.size() - std::string_view(kGroupMarkerSuffix).size());
    group = group.substr(0, group.find('@'));
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    const std::optional<AccountView> made_in = read_ledger(fd).made_in;
    ::close(fd);
    if (made_in && made_in->files != own_account_view().files) {
      // Another copy's group: released by a run that sees it, or gone with it.
      if (!mount_namespace_alive(made_in->mount_namespace)) ::unlink(entry.path().c_str());
      continue;
    }
    if (group_exists(group)) {
      auto released = run_program("/bin/bash", {source_directory() + "/scripts/release-key-group", group},
                                  {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, std::chrono::minutes(2));
      if (released.exit_code != 0) continue;  // in use, or it could not tell
    }
    ::unlink(entry.path().c_str());
  }
}

// Reclaims the run of a ledger this process holds locked, then removes the
// ledger; a ledger some part of which could not be reclaimed stays for the
// next try. Accounts and groups are reclaimed only from the account files
// they were made in: a run that sees other ones (a clean-machine check's
// copy of /etc, or the machine's from inside such a copy) would find them
// gone and take them for reclaimed. Such a ledger waits for a run that
// sees its run's files, for as long as any process still may.
bool close_ledger(const std::string &path, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return false;  // another closed it first
  Ledger ledger = read_ledger(fd);
  std::vector<Item> &items = ledger.outstanding;
  if (ledger.made_in && ledger.made_in->files != own_account_view().files) {
    if (mount_namespace_alive(ledger.made_in->mount_namespace)) return false;
    // That namespace is gone, and the copy of the files it saw with it.
    std::erase_if(items, [](const Item &item) { return item.kind == kMadeUser || item.kind == kMadeGroup; });
  }
  if (!reclaim_items(items)) return false;
  ::unlink(ended_processes_path(path).c_str());
  ::unlink(path.c_str());
  return true;
}

}  // namespace

std::string ledger_directory() { return "/run/varko-test-runs"; }

bool runs_with_ledger() { return !own_ledger().empty(); }

std::string ended_processes_path(const std::string &ledger) {
  return ledger.empty() ? "" : ledger + ".ended";
}

std::optional<int> ended_status_of(pid_t pid, std::chrono::milliseconds limit) {
  if (!runs_with_ledger()) return std::nullopt;
  std::optional<int> found;
  eventually(
      [&] {
        std::ifstream ends(ended_processes_path(own_ledger()));
        // The last line for the number: numbers come round again in a long run.
        for (long noted = 0, status = 0; ends >> noted >> status;)
          if (noted == pid) found = static_cast<int>(status);
        return found.has_value();
      },
      limit);
  return found;
}

void note_made(std::string_view kind, std::string_view what) {
  append_line(own_ledger(), "made " + std::string(kind) + " " + std::string(what) + "\n");
}

void note_gone(std::string_view kind, std::string_view what) {
  append_line(own_ledger(), "gone " + std::string(kind) + " " + std::string(what) + "\n");
}

std::string make_noted_directory(const std::string &pattern) {
  // The name is taken before it is noted; a kill in between leaves one
  // empty directory, never an unlisted tree.
  std::string path = pattern;
  if (::mkdtemp(path.data()) == nullptr) return {};
  note_made(kMadeDirectory, path);
  return path;
}

void remove_noted_directory(const std::string &path) {
  if (path.empty()) return;
  remove_tree(path);
  // A tree that could not be removed stays noted, for the run's end to try.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) note_gone(kMadeDirectory, path);
}

std::string note_made_file(const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  std::string noted = std::to_string(st.st_ino) + " " + path;
  note_made(kMadeFile, noted);
  return noted;
}

void note_shared_group_missing(const std::string &name) {
  if (own_ledger().empty()) return;
  // Looked at under the lock also when the group is there: the end of a run
  // that saw no other alive, before this run's ledger was made, may be
  // deleting it right now. Once the lock is ours that release is over, and
  // this run's ledger keeps every later one away.
  DirectoryLock lock;
  if (!lock.ok() || group_exists(name)) return;
  // One marker for each copy of the account files the group is missing from.
  const AccountView &view = own_account_view();
  const std::string marker = ledger_directory() + "/" + name + "@" + view.files + kGroupMarkerSuffix;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string line = account_line(view);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

RunLedger::RunLedger() {
  if (!make_ledger_directory()) return;
  // Made under a name the sweep passes over, locked, then moved into place:
  // no sweep ever sees it unlocked.
  const std::string name = random_hex();
  const std::string hidden = ledger_directory() + "/." + name + ".new";
  const int fd = ::open(hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  path_ = ledger_directory() + "/" + name + kLedgerSuffix;
  const std::string header = "run " + std::to_string(::getpid()) + "\n" + account_line(own_account_view());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::write(fd, header.data(), header.size()) < 0 ||
      ::rename(hidden.c_str(), path_.c_str()) != 0) {
    ::unlink(hidden.c_str());
    ::close(fd);
    path_.clear();
    return;
  }
  fd_ = fd;
}

RunLedger::~RunLedger() {
  if (fd_ >= 0) ::close(fd_);
}

void RunLedger::close_run() {
  if (fd_ < 0) return;
  close_ledger(path_, fd_);
  ::close(fd_);
  fd_ = -1;
  release_shared_groups();
}

int reclaim_dead_runs() {
  if (::geteuid() != 0 || !make_ledger_directory()) return 0;
  int closed = 0;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(ledger_directory(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") || !name.ends_with(kLedgerSuffix)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Held: a process of that run still lives (or another sweep is at it).
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && close_ledger(entry.path().string(), fd)) ++closed;
    ::close(fd);
  }
  if (closed > 0) release_shared_groups();
  return closed;
}

}  // namespace test_support
