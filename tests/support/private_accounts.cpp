#include "support/private_accounts.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <shadow.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/run_ledger.h"
#include "support/run_program.h"
#include "support/test_users.h"

namespace test_support {
namespace {

// Accounts and groups made here must not share ids with those that other
// runs make meanwhile in the machine's files (or in copies of their own):
// one process table serves them all, and a run ends processes by uid. So a
// block of ids picked at random, far above the machine's; the later line of
// login.defs counts.
bool give_own_ids(const std::string &login_defs) {
  unsigned block = 0;
  if (::getrandom(&block, sizeof block, 0) != sizeof block) return false;
  const unsigned first = 400000 + block % 1000 * 1000;
  std::ofstream defs(login_defs, std::ios::app);
  defs << "UID_MIN " << first << "\nUID_MAX " << first + 499 << "\nGID_MIN " << first << "\nGID_MAX "
       << first + 499 << "\nSYS_UID_MIN " << first + 500 << "\nSYS_UID_MAX " << first + 999
       << "\nSYS_GID_MIN " << first + 500 << "\nSYS_GID_MAX " << first + 999 << "\n";
  return static_cast<bool>(defs.flush());
}

// An account tool of another run that was writing when the copy was taken
// left its lock ("gshadow.lock") and the file it links that lock from
// ("gshadow.<pid>") in the copy. Both name a process of that run's PID
// namespace; here the number can be a live process of this test, and every
// account tool would then give up on a lock nobody holds.
void drop_account_locks(const std::string &copy) {
  static constexpr const char *kDatabases[] = {"passwd", "group", "shadow", "gshadow", "subuid", "subgid"};
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(copy, error)) {
    const std::string name = entry.path().filename();
    for (const std::string database : kDatabases) {
      if (!name.starts_with(database + ".")) continue;
      const std::string suffix = name.substr(database.size() + 1);
      const bool pid_file = !suffix.empty() && suffix.find_first_not_of("0123456789") == std::string::npos;
      if (suffix == "lock" || pid_file) ::unlink(entry.path().c_str());
    }
  }
}

// A directory listing taken while another run's tool renames its new file
// over a database need not show that database at all (the file system may
// reorganise the directory under the reader), and the copy then lacked it.
// Opened by name, a database is always there, old or new. Returns the first
// file that could not be made ready, or empty.
std::string copy_account_files(const std::string &copy) {
  static constexpr const char *kFiles[] = {"passwd", "group", "shadow", "gshadow", "login.defs"};
  for (const std::string file : kFiles) {
    const auto run = run_program("/bin/cp", {"-a", "--", "/etc/" + file, copy + "/" + file});
    if (run.exit_code != 0) return file + ": " + run.standard_error;
  }
  for (const std::string file : {"group", "gshadow"}) {
    if (run_command({"/bin/sed", "-i", "/^varko[^:]*:/d", copy + "/" + file}) != 0) return file;
  }
  if (!give_own_ids(copy + "/login.defs")) return "login.defs";
  return {};
}

}  // namespace

PrivateAccountFiles::PrivateAccountFiles() {
  // A namespace of this thread's own first: the mount below must never
  // reach the machine, also when the run has no namespace of its own.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    ADD_FAILURE() << "no mount namespace for the account files: " << std::strerror(errno);
    return;
  }
  copy_ = make_noted_directory("/run/varko-etc-XXXXXX");
  if (copy_.empty()) {
    ADD_FAILURE() << "mkdtemp under /run failed";
    return;
  }
  // Every account must still read what it reads on the machine.
  ::chmod(copy_.c_str(), 0755);
  // The account tools of other runs come and go meanwhile: a temporary file
  // of theirs that vanishes under cp fails the copy, and is no loss.
  (void)run_program("/bin/cp", {"-a", "/etc/.", copy_});
  drop_account_locks(copy_);
  const std::string missing = copy_account_files(copy_);
  if (!missing.empty()) {
    ADD_FAILURE() << "the account files could not be copied: " << missing;
    return;
  }
  if (::mount(copy_.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
    ADD_FAILURE() << "the account files could not be mounted: " << std::strerror(errno);
    return;
  }
  mounted_ = true;
}

PrivateAccountFiles::~PrivateAccountFiles() {
  unlock();
  if (mounted_) ::umount2("/etc", MNT_DETACH);
  remove_noted_directory(copy_);
}

bool PrivateAccountFiles::lock() {
  if (!mounted_ || locked_) return false;
  locked_ = ::lckpwdf() == 0;
  return locked_;
}

void PrivateAccountFiles::unlock() {
  if (locked_) ::ulckpwdf();
  locked_ = false;
}

bool PrivateAccountFiles::hold_lock_file(const std::string &database) {
  if (!mounted_) return false;
  const std::string pid = std::to_string(::getpid());
  const std::string named = "/etc/" + database + "." + pid;
  std::ofstream(named) << pid;
  const bool held = ::link(named.c_str(), ("/etc/" + database + ".lock").c_str()) == 0;
  ::unlink(named.c_str());
  return held;
}

void PrivateAccountFiles::release_lock_file(const std::string &database) {
  if (mounted_) ::unlink(("/etc/" + database + ".lock").c_str());
}

int processes_waiting_for_locks() {
  std::ifstream locks("/proc/locks");
  int waiting = 0;
  // "<n>: -> FLOCK  ADVISORY  WRITE <pid> <device>:<inode> <start> <end>"
  for (std::string line; std::getline(locks, line);) {
    const auto arrow = line.find("->");
    if (arrow == std::string::npos) continue;
    std::istringstream fields(line.substr(arrow + 2));
    std::string type, kind, access;
    long pid = 0;
    if (fields >> type >> kind >> access >> pid && pid > 0) ++waiting;
  }
  return waiting;
}

}  // namespace test_support
