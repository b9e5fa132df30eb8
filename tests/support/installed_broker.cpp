#include "support/installed_broker.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "protocol/envelope.h"
#include "support/run_program.h"
#include "support/sshd.h"
#include "windows/pipe_client.h"

namespace test_support {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The production client waits a minute for an answer; a test knows sooner.
windows::PipeClientLimits client_limits() {
  windows::PipeClientLimits limits;
  limits.response_limit = std::chrono::seconds(30);
  return limits;
}

common::Result<protocol::Response> request_at(const std::string &root, const protocol::Request &request) {
  return run_awaitable(windows::request_at(root, request, client_limits()));
}

}  // namespace

InstalledBroker::InstalledBroker() {
  if (!service_.ok()) {
    error_ = "the program could not be installed into a system root";
    return;
  }
  auto install = service_.run_installed({"--install"});
  installed_ = install.exit_code == 0;
  if (!installed_) error_ = "--install: " + trimmed(install.standard_error);
}

InstalledBroker::~InstalledBroker() {
  if (!installed_) return;
  auto removed = service_.run_installed({"--uninstall"});
  if (removed.exit_code != 0) std::fprintf(stderr, "--uninstall: %s\n", removed.standard_error.c_str());
}

common::Result<protocol::Response> InstalledBroker::ask(const protocol::Request &request) const {
  return request_at(root(), request);
}

common::Result<protocol::Response> InstalledBroker::ask_as(const ChildIdentity &identity,
                                                           const protocol::Request &request) const {
  // The child hands its answer back as a tagged text: "R" and the response
  // body, or "E" and the error.
  std::string reply = run_in_child(identity, [&]() -> std::string {
    auto response = request_at(root(), request);
    if (!response) return "E" + response.error();
    auto body = protocol::encode_response_body(*response);
    if (!body) return "E" + body.error();
    return "R" + std::string(body->begin(), body->end());
  });
  if (reply.starts_with("E")) return common::fail(reply.substr(1));
  if (!reply.starts_with("R")) return common::fail(reply);
  std::string_view body(reply);
  body.remove_prefix(1);
  return protocol::decode_response_body(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(body.data()), body.size()));
}

ChildIdentity desktop_identity(const TestUser &user) {
  return {user.uid(), user.uid(), user.gid(), user.groups()};
}

bool wait_until_unused(const std::string &user_name, std::chrono::milliseconds limit) {
  const passwd *entry = ::getpwnam(user_name.c_str());
  if (entry == nullptr) return true;
  const uid_t uid = entry->pw_uid;
  auto in_use = [uid] {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
      struct stat st;
      if (::stat(entry.path().c_str(), &st) == 0 && st.st_uid == uid &&
          std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) {
        return true;
      }
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (in_use()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string varko_client_tool() { return reachable_tool("varko_client"); }

std::unique_ptr<InstalledBroker> install_for_benchmark() {
  if (std::getenv("VARKO_BUILD_DIR") == nullptr) {
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    ::setenv("VARKO_BUILD_DIR", self.parent_path().parent_path().c_str(), 1);
  }
  auto broker = std::make_unique<InstalledBroker>();
  if (broker->ok()) return broker;
  std::printf("service not available in this build: %s\n", broker->error().c_str());
  return nullptr;
}

}  // namespace test_support
