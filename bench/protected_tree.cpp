// How long the protected-tree check and the identity reads take: the
// service runs the first over its data directory on requests and reads the
// second for every pipe client. Needs root (it makes a system root under
// /run and removes it again).

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/accounts.h"
#include "platform/root.h"
#include "windows/protected_paths.h"
#include "windows/token_identity.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives the mean per call, loop overhead included: 2000 rounds that took 30 ms in total come out
// as 15 us.
double microseconds_since(Clock::time_point start, int rounds) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

// Removes the tree bottom up. FTW_DEPTH reports a directory after its contents, so rmdir finds it
// empty, and FTW_PHYS keeps the walk from following symbolic links out of the tree.
void remove_tree(const std::string &path) {
  ::nftw(
      path.c_str(),
      [](const char *name, const struct stat *, int type, struct FTW *) {
        // A non-zero result ends the nftw walk, so the first entry that can't be removed leaves
        // the rest in place.
        return type == FTW_DP ? ::rmdir(name) : ::unlink(name);
      },
      32, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

int main() {
  // A writable array, because mkdtemp puts the chosen name in place of the X characters; `root` is
  // therefore copied only afterwards.
  char root_template[] = "/run/varko-bench-XXXXXX";
  // The user check comes first, so a run without root creates no directory.
  if (::geteuid() != 0 || ::mkdtemp(root_template) == nullptr) {
    std::fprintf(stderr, "bench_protected_tree: run as root\n");
    return 1;
  }
  const std::string root = root_template;
  ::chmod(root.c_str(), 0755);
  ::setenv("VARKO_SYSTEM_ROOT", root.c_str(), 1);
  std::string error;
  platform::VirtualAccount account;
  std::string sid;
  // Stops at the first step that fails. Only initialize_layer is given `error`; a failure of the
  // account or SID step is reported without a reason from it.
  if (!platform::initialize_layer(&error) || !platform::allocate_virtual_account("VarkoBroker", &account) ||
      !platform::virtual_account_sid("VarkoBroker", &sid)) {
    std::fprintf(stderr, "bench_protected_tree: set-up failed %s\n", error.c_str());
    remove_tree(root);
    return 1;
  }
  const char *path = "C:\\ProgramData\\VarkoBroker";
  if (!windows::create_protected_directory(path, sid)) {
    std::fprintf(stderr, "bench_protected_tree: cannot create the directory\n");
    remove_tree(root);
    return 1;
  }
  // The host's view of the directory that `path` names in Windows form: drive C: lies under
  // drives/C of the temporary root. The files are made directly through this path.
  const std::string native = root + "/drives/C/ProgramData/VarkoBroker";
  ::mkdir((native + "/update").c_str(), 0700);
  // These six files, the update directory and the data directory itself are the 8 entries in the
  // printed label.
  for (const char *name : {"credentials.v1.db", "credentials.v1.db-journal", "initialized.v1",
                           "credentials.rollback.db", "update/manifest.json", "update/installer.exe"}) {
    ::close(::open((native + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600));
  }
  constexpr int kRounds = 2000;
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (!windows::verify_protected_tree(path, sid, true)) return 1;
  }
  std::printf("verify_protected_tree, data directory of 8 entries: %.1f us\n",
              microseconds_since(start, kRounds));

  // 1000 more files bring the tree from 8 to 1008 entries, the divisor of the per-entry figure
  // below. Changing this count means changing both.
  for (int i = 0; i < 1000; ++i) {
    ::close(::open((native + "/file" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
  }
  // Fewer rounds are enough here: 50 passes over 1008 entries are 50400 entry visits, against
  // 16000 in the small run.
  constexpr int kLargeRounds = 50;
  start = Clock::now();
  for (int i = 0; i < kLargeRounds; ++i) {
    if (!windows::verify_protected_tree(path, sid, true)) return 1;
  }
  std::printf("verify_protected_tree, 1008 entries: %.1f us (%.2f us an entry)\n",
              microseconds_since(start, kLargeRounds), microseconds_since(start, kLargeRounds) / 1008);

  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  // Both ends of the socket pair belong to this process, so the client being identified is the
  // benchmark itself.
  start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (!windows::pipe_client_identity(fds[0])) return 1;
  }
  std::printf("pipe_client_identity: %.1f us\n", microseconds_since(start, kRounds));
  start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (!windows::process_identity()) return 1;
  }
  std::printf("process_identity: %.1f us\n", microseconds_since(start, kRounds));
  ::close(fds[0]);
  ::close(fds[1]);
  remove_tree(root);
  return 0;
}
