#pragma once
// The machine's account files as this test's own: a copy of /etc, without
// the machine-key groups ("varko*"), mounted over /etc in a mount namespace
// of the calling thread, and so of every program it starts from then on.
// Groups made, changed or removed meanwhile exist for this test alone: it
// can meet a machine where the project never ran, or hold the account
// files' lock, without touching what other runs share. Needs root.
//
// Make system roots (TemporarySystemRoot) before this: a root notes whether
// the machine's own key group is missing, which the copy would misstate.

#include <string>

namespace test_support {

class PrivateAccountFiles {
 public:
  PrivateAccountFiles();
  ~PrivateAccountFiles();
  PrivateAccountFiles(const PrivateAccountFiles &) = delete;
  PrivateAccountFiles &operator=(const PrivateAccountFiles &) = delete;

  // False (with a test failure already reported) when it could not be made.
  bool ok() const { return mounted_; }

  // Takes the account files' lock as the account tools take it (lckpwdf):
  // until unlock(), groupadd and its kind wait for it.
  bool lock();
  void unlock();

  // Holds the lock file of one account database ("group": /etc/group.lock)
  // as an account tool holds it while it writes: a file naming this live
  // process, linked to the lock's name. The tools refuse it at once, as
  // they refuse another program's, until release_lock_file().
  bool hold_lock_file(const std::string &database);
  void release_lock_file(const std::string &database);

 private:
  std::string copy_;
  bool mounted_ = false;
  bool locked_ = false;
};

// How many processes of this test wait for a file lock (flock or fcntl) now,
// as /proc/locks lists them: those of other runs are outside this test's PID
// namespace and show as 0.
int processes_waiting_for_locks();

}  // namespace test_support
