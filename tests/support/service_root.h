#pragma once
// A throw-away system root with the built varko-broker installed as its
// protected program, for end-to-end tests of the service. On the way out
// every service process of the root is ended and its registration removed.
// Needs root.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/limits.h"
#include "support/run_program.h"
#include "support/system_root.h"

namespace test_support {

// Kills the service of `root` and says whether it ended within `limit`;
// nothing when no service process was named. The number the manager names
// may, a moment later, be another process's: only a process still named
// once it is held is killed.
std::optional<bool> kill_service_of(const std::filesystem::path &root,
                                    std::chrono::milliseconds limit = kPeerLimit);

class ServiceRoot {
 public:
  ServiceRoot();
  ~ServiceRoot();

  bool ok() const { return ok_; }
  const TemporarySystemRoot &root() const { return root_; }
  // Native paths under the root.
  std::string installed_program() const;
  std::string data_directory() const;
  std::string pipe_path() const;

  // Runs a program with only the system root in its environment.
  ProgramRun run(const std::string &program, const std::vector<std::string> &args) const;
  // Runs the installed copy.
  ProgramRun run_installed(const std::vector<std::string> &args) const;

  // The service's state and process id as the manager reports them now.
  std::uint32_t state() const;
  pid_t pid() const;
  std::uint32_t exit_code() const;
  bool registered() const;
  // Registers a tool of this build (a stand-in that behaves as told by
  // `arguments`) as the service VarkoBroker, run as the service's account.
  bool register_tool_as_service(const std::string &tool, const std::vector<std::string> &arguments) const;
  // Polls the manager until the state is reached; false after `limit`.
  bool wait_for_state(std::uint32_t state, std::chrono::milliseconds limit = kPeerLimit) const;

 private:
  TemporarySystemRoot root_;
  bool ok_ = false;
};

}  // namespace test_support
