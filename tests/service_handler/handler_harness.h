#pragma once
// The connection handler served on a real local socket with a real store:
// a listener in a private system root identifies every client as the
// service's accept loop does, hands it to handle_connection on a small
// thread pool, and records each connection's final outcome. Clients are
// this process (the owner, elevated as root) or children that take another
// identity first, so the caller is read from a real peer either way.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "service/connection_handler.h"
#include "store/shared_store.h"
#include "support/limits.h"
#include "support/store_fixtures.h"
#include "support/system_root.h"
#include "support/test_users.h"

namespace handler_test {

// Limits short enough for tests; the connect limits stay generous because a
// real sshd is slow to start its first login.
service::HandlerLimits test_limits();

std::string frame_of(const protocol::Request &request);
// A frame around any body, as a faulty client would send it.
std::string raw_frame(std::string_view body);
// Exactly one response frame and nothing after it, or nothing.
std::optional<protocol::Response> single_response(const std::string &bytes);
std::string error_text(const std::optional<protocol::Response> &response);

// A client socket of this process, connected to `path`, that has sent
// `bytes` and reads nothing yet.
int send_only(const std::string &path, const std::string &bytes);
// What the service writes to `fd` until it closes it; then closes `fd`.
std::string read_to_end(int fd);

class HandlerHarness {
 public:
  // The store seals with `protector`, a MarkerProtector when none is given.
  explicit HandlerHarness(service::HandlerLimits limits = test_limits(),
                          std::unique_ptr<store::CredentialProtector> protector = nullptr);
  ~HandlerHarness();
  HandlerHarness(const HandlerHarness &) = delete;
  HandlerHarness &operator=(const HandlerHarness &) = delete;

  // The threads that serve the connections.
  static constexpr int kThreads = 4;

  bool ok() const { return ok_; }
  store::SharedStore &store() { return *store_; }
  const std::string &self_sid() const { return self_sid_; }
  const std::string &socket_path() const { return socket_path_; }
  std::string database_path() const { return scratch_.path() + "/credentials.v1.db"; }

  // Connects, writes `bytes`, then reads until the service closes.
  std::string exchange(const std::string &bytes) const;
  // Connects, writes `bytes`, reads one frame and closes: what a desktop
  // does before it starts speaking SSH on the pipe.
  std::optional<protocol::Response> first_frame(const std::string &bytes) const;
  // The same from a child that first takes `identity`.
  std::string exchange_as(const test_support::ChildIdentity &identity, const std::string &bytes) const;
  std::optional<protocol::Response> ask(const protocol::Request &request) const;
  std::optional<protocol::Response> ask_as(const test_support::ChildIdentity &identity,
                                           const protocol::Request &request) const;

  // The final outcome of the next connection to end, waiting at most `limit`.
  std::optional<common::Status> next_outcome(std::chrono::milliseconds limit = test_support::kPeerLimit);

  // Stores a record for `owner` directly, as an approval would have.
  void seed(const std::string &owner, const protocol::Target &target, std::uint64_t revision,
            const std::string &host_key, const std::string &password);

 private:
  struct Server;
  static boost::asio::awaitable<void> serve(HandlerHarness &harness, service::PipeSocket pipe,
                                            service::SlotCaller caller, service::HandlerLimits limits,
                                            std::shared_ptr<const service::PipeServerConfig> config);
  void record(common::Status outcome);
  static boost::asio::awaitable<void> accept_loop(HandlerHarness &harness, service::HandlerLimits limits,
                                                  std::shared_ptr<const service::PipeServerConfig> config);
  test_support::TemporarySystemRoot root_;
  test_support::ScratchDirectory scratch_;
  std::optional<store::SharedStore> store_;
  std::string self_sid_;
  std::string socket_path_;
  std::unique_ptr<Server> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<common::Status> outcomes_;
  bool ok_ = false;
};

// A user of the machine other than the one running the tests, as a desktop
// started in that user's session would present itself.
test_support::ChildIdentity desktop_of(const test_support::TestUser &user);
std::string sid_of(const test_support::TestUser &user);

// The desktop-side client tool of this build.
inline std::string client_binary() {
  const char *dir = std::getenv("VARKO_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tools/varko_client";
}

// The value of "ticket" in an answer the client tool printed.
inline std::string ticket_in(const std::string &json) {
  const std::string key = "\"ticket\":\"";
  const auto start = json.find(key);
  return start == std::string::npos ? "" : json.substr(start + key.size(), 36);
}

}  // namespace handler_test
