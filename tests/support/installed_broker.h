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
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "support/proxies.h"
#include "support/service_root.h"
#include "support/sshd.h"
#include "support/test_users.h"

namespace test_support {

class InstalledBroker {
 public:
  // Installs at once, or, with `install_now` false, once install() is
  // called: several installations may then start together, each from its
  // own thread, after their system roots were made one by one.
  explicit InstalledBroker(bool install_now = true);
  ~InstalledBroker();
  // Runs `--install`; false when it fails (error() says why).
  bool install();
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

// The desktop-side pipe client built beside the tests (tools/varko_client),
// as a copy every account can run.
std::string varko_client_tool();

// For programs run by hand (benchmarks): installs the service of the build
// tree this program was built in (unless VARKO_BUILD_DIR names another), or
// says on standard output why it cannot and returns null.
std::unique_ptr<InstalledBroker> install_for_benchmark();

// A benchmark's count argument argv[index]; `fallback` when it is missing,
// not a number or not positive.
int count_argument(int argc, char **argv, int index, int fallback);

// A whole frame (header and body) as the pipe carries it, for benchmarks
// that write to the service's socket themselves.
std::string request_frame(const protocol::Request &request);
std::string response_frame(const protocol::Response &response);

// A plain stream connection to the socket at `path`; -1 when it fails.
int connect_to_socket(const std::string &path);

// The number on a line of /proc/<pid>/status ("VmRSS:" in kB, "Threads:",
// "TracerPid:"); -1 when unreadable.
long proc_status_kb(pid_t pid, const std::string &key);

// For the connection benchmarks: a local sshd, an account it logs in with a
// fresh key, and a session for that account that a desktop user staged and
// an administrator approved through `broker`. error() says what failed.
// Needs root.
class ApprovedKeySession {
 public:
  explicit ApprovedKeySession(const InstalledBroker &broker, SshdOptions options = {});
  ApprovedKeySession(const ApprovedKeySession &) = delete;
  ApprovedKeySession &operator=(const ApprovedKeySession &) = delete;

  const std::string &error() const { return error_; }
  bool ok() const { return error_.empty(); }

  const LoginUser &account() const { return account_; }
  std::uint16_t port() const { return server_->port(); }
  // Readable by every account: the desktop user's HOME for its ssh client.
  const support::TempDir &dir() const { return dir_; }
  // The private key file, for logging in directly.
  const std::string &key() const { return key_; }
  const ChildIdentity &desktop() const { return desktop_; }
  const std::string &id() const { return id_; }
  // The same login straight to the server, as a shell command:
  // "ssh <options> ... account@127.0.0.1".
  std::string direct_ssh(const std::string &options) const;

  // Stops the server and waits (a few seconds at most) until the account's
  // session processes have ended.
  void stop_server();

 private:
  // The account goes after the server and its session processes.
  LoginUser account_;
  std::optional<Sshd> server_;
  TestUser desktop_user_;
  support::TempDir dir_;
  std::string key_;
  ChildIdentity desktop_;
  std::string id_;
  std::string error_;
};

// For the connection benchmarks: the service of this build and an approved
// session through it; nothing after saying on standard output what failed.
struct BenchmarkSession {
  std::unique_ptr<InstalledBroker> broker;  // declared first: outlives the session
  std::unique_ptr<ApprovedKeySession> session;
};
std::optional<BenchmarkSession> approved_session_for_benchmark();

}  // namespace test_support
