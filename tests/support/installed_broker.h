#pragma once
// The real service, as an administrator installs it: a private system root
// under /run, the built varko-broker installed into its protected
// C:\Program Files\Varko by scripts/install-broker, then `--install`, which
// registers the service and has the layer's service manager start it under
// its virtual account. The object uninstalls the service and removes the
// root when it goes. Shared by the end-to-end tests and the service
// benchmarks. Needs root.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "support/run_program.h"
#include "support/test_users.h"

namespace test_support {

// Where the build and the sources are: the test environment's variables,
// else found from the running program (build/<folder>/<program>).
struct BuildPaths {
  std::string build_dir;
  std::string source_dir;
};
BuildPaths build_paths();

class InstalledBroker {
 public:
  InstalledBroker();
  ~InstalledBroker();
  InstalledBroker(const InstalledBroker &) = delete;
  InstalledBroker &operator=(const InstalledBroker &) = delete;

  // Empty once the service runs; otherwise what went wrong.
  const std::string &error() const { return error_; }
  bool ok() const { return error_.empty(); }

  const std::string &root() const { return root_; }
  // The installed program in the root's Program Files.
  const std::string &program() const { return program_; }
  // The service's process, as the service manager recorded it.
  pid_t service_pid() const;

  // Runs the installed program with the root in its environment.
  ProgramRun run(const std::vector<std::string> &args,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // One request over the pipe from this process (root without a login uid:
  // an elevated caller), or from a child that first takes `identity`.
  common::Result<protocol::Response> ask(const protocol::Request &request) const;
  common::Result<protocol::Response> ask_as(const ChildIdentity &identity,
                                            const protocol::Request &request) const;

 private:
  std::string root_;
  std::string program_;
  std::string error_;
  bool installed_ = false;
};

// The environment of a desktop process of `user` for the programs the tests
// start: the root, a home and a search path, nothing else.
std::map<std::string, std::string> desktop_environment(const InstalledBroker &broker,
                                                       const std::string &home);

// A desktop started in `user`'s own login session.
ChildIdentity desktop_identity(const TestUser &user);

}  // namespace test_support
