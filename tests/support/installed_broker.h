#pragma once
// The real service as an administrator installs it: the protected program in
// a private system root (ServiceRoot), then `--install`, which registers the
// service and has the layer's service manager start it under its virtual
// account. `--uninstall` when the object goes, after which ServiceRoot ends
// whatever is left. Requests reach it through the real pipe client, from
// this process or from a desktop user's process. Shared by the end-to-end
// tests and the service benchmarks. Needs root.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "support/service_root.h"
#include "support/test_users.h"

namespace test_support {

class InstalledBroker {
 public:
  InstalledBroker();
  ~InstalledBroker();
  InstalledBroker(const InstalledBroker &) = delete;
  InstalledBroker &operator=(const InstalledBroker &) = delete;

  // Empty once the service runs; otherwise what went wrong.
  const std::string &error() const { return error_; }
  bool ok() const { return error_.empty(); }

  const std::string &root() const { return service_.root().path(); }
  const ServiceRoot &service() const { return service_; }

  // One request over the pipe from this process (root without a login uid:
  // an elevated caller), or from a child that first takes `identity`.
  common::Result<protocol::Response> ask(const protocol::Request &request) const;
  common::Result<protocol::Response> ask_as(const ChildIdentity &identity,
                                            const protocol::Request &request) const;

 private:
  ServiceRoot service_;
  std::string error_;
  bool installed_ = false;
};

// A desktop started in `user`'s own login session.
ChildIdentity desktop_identity(const TestUser &user);

// Waits until no process runs as the user any more (the session processes of a
// stopped sshd end on their own, a moment later), at most `limit`; false if
// some remain. An account still in use cannot be removed.
bool wait_until_unused(const std::string &user_name, std::chrono::milliseconds limit);

// The desktop-side pipe client built beside the tests (tools/varko_client),
// as a copy every account can run.
std::string varko_client_tool();

// For programs run by hand (benchmarks): installs the service of the build
// tree this program was built in (unless VARKO_BUILD_DIR names another), or
// says on standard output why it cannot and returns null.
std::unique_ptr<InstalledBroker> install_for_benchmark();

}  // namespace test_support
