#pragma once
// What a run of a test program made outside itself: system roots and other
// scratch directories, accounts, groups. Each run keeps a ledger under
// /run/varko-test-runs that the run's own processes hold locked (flock) for as
// long as any of them lives. What a ledger lists as made and not gone is
// reclaimed when the run ends and, for a run that was killed, by the next test
// program that starts: a ledger that nobody holds belongs to a dead run, one
// that is held is never touched. Things made outside any ledger (another
// checkout's tests, a demo) are never touched either. A ledger says which
// account files its run saw (/etc, which a mount namespace may replace with
// a copy): its accounts and groups are reclaimed only by a run that sees the
// same files, or dropped once no process sees them any more.
//
// Processes need no ledger: the launcher (test_main.cpp) runs each test
// program in a PID namespace of its own, so that everything it started ends
// with it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// Kinds of things a ledger lists.
inline constexpr std::string_view kMadeDirectory = "dir";  // removed with all it holds
inline constexpr std::string_view kMadeUser = "user";      // userdel
inline constexpr std::string_view kMadeGroup = "group";    // groupdel
// "<inode> <path>": a file in a shared place (an X server's socket), removed
// only while that very file is still there.
inline constexpr std::string_view kMadeFile = "file";

// Notes in this run's ledger that `what` was made, or is gone again. Note a
// thing before making it (a kill in between leaves nothing unlisted) and gone
// once it is. Without a ledger (a program run by hand, a benchmark) nothing
// is noted.
void note_made(std::string_view kind, std::string_view what);
void note_gone(std::string_view kind, std::string_view what);

// A fresh directory from a mkdtemp pattern ("/tmp/varko-x-XXXXXX"), noted as
// made; empty when it cannot be made.
std::string make_noted_directory(const std::string &pattern);
// Removes such a directory with all it holds, links not followed, and notes
// it gone.
void remove_noted_directory(const std::string &path);

// Notes an existing file that a process of the run made in a shared place,
// for a kill to leave behind; nothing when it is not there. The text noted,
// for note_gone, or empty.
std::string note_made_file(const std::string &path);

// The machine-key group is shared with real installations and other runs,
// so a test never deletes it itself. A test that finds it missing says so
// here; once no installation uses it any more, the end of some run deletes
// it (scripts/release-key-group decides what "uses" means).
void note_shared_group_missing(const std::string &name);

// The ledger of the current run, for the launcher: made, held locked by this
// process (and the children it forks without exec), and named in
// VARKO_TEST_LEDGER for the test program it starts.
class RunLedger {
 public:
  RunLedger();
  ~RunLedger();
  RunLedger(const RunLedger &) = delete;
  RunLedger &operator=(const RunLedger &) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string &path() const { return path_; }
  // Reclaims all the run left and removes the ledger; call once the run's
  // processes have ended.
  void close_run();

 private:
  std::string path_;
  int fd_ = -1;
};

// Reclaims what every dead run left; called by each test program as it
// starts. Returns how many ledgers it closed.
int reclaim_dead_runs();

// The directory of the ledgers.
std::string ledger_directory();

// Whether this program runs with a ledger of its own: only then is anything
// noted, and only then does its namespace's init note how orphans ended.
bool runs_with_ledger();

// Where a run's namespace init notes how each orphan it reaped ended (a
// service, once its starter has gone), beside the ledger and removed with
// it; empty without a ledger.
std::string ended_processes_path(const std::string &ledger);

// The wait status (as waitpid gives it) of a process of this run's
// namespace that its init reaped, waiting up to `limit` for the note: a
// process that has only just ended may not be reaped yet. Nothing for one
// that did not end as an orphan, and at once outside a run.
std::optional<int> ended_status_of(pid_t pid, std::chrono::milliseconds limit);

}  // namespace test_support
