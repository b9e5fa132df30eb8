#pragma once
// Fixtures for the pipe, process and service manager tests: a private
// system root with the test service program installed in it, and a service
// account that exists only as ids. Need root.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/process.h"
#include "support/system_root.h"

namespace test_support {

class IpcTestRoot {
 public:
  IpcTestRoot();
  IpcTestRoot(const IpcTestRoot &) = delete;
  IpcTestRoot &operator=(const IpcTestRoot &) = delete;

  const std::filesystem::path &path() const { return path_; }
  bool ok() const { return root_.ok(); }
  // A directory below the root that `uid` owns, for a child to write into.
  std::filesystem::path owned_dir(const std::string &name, uid_t uid) const;
  // The test service program copied into <root>/bin, where a service
  // account can run it whatever the permissions of the build tree.
  std::filesystem::path install_test_service() const;

 private:
  TemporarySystemRoot root_;
  std::filesystem::path path_;
};

// An account with no password entry, as virtual service accounts are.
platform::AccountSpec ipc_service_account();

// Runs `body` in a child as `uid` (gid the same, no other groups).
std::string run_as_uid(uid_t uid, const std::function<std::string()> &body);

// A plain listening socket at `path`, as a process squatting on a pipe name
// (or a crashed server that left its socket) would have it; nothing accepts.
platform::UniqueFd listen_at(const std::filesystem::path &path, int backlog);

// Reads a whole file; empty when it cannot.
std::string read_text_file(const std::filesystem::path &path);

}  // namespace test_support
