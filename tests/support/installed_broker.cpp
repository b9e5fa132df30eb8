#include "support/installed_broker.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/scm.h"
#include "protocol/envelope.h"
#include "support/awaitable_runner.h"
#include "support/system_root.h"
#include "windows/pipe_client.h"

namespace test_support {

namespace {

constexpr char kServiceName[] = "VarkoBroker";

std::string environment_or(const char *name, const std::string &fallback) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// CMAKE_HOME_DIRECTORY of the build tree's cache: where the sources are.
std::string source_dir_of(const std::string &build_dir) {
  std::ifstream cache(build_dir + "/CMakeCache.txt");
  std::string line;
  constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  while (std::getline(cache, line)) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return {};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Short waits for the tests; the production client waits longer for a
// service that is slow to start.
windows::PipeClientLimits client_limits() {
  windows::PipeClientLimits limits;
  limits.response_limit = std::chrono::seconds(30);
  return limits;
}

common::Result<protocol::Response> request_at(const std::string &root, const protocol::Request &request) {
  return run_awaitable(windows::request_at(root, request, client_limits()));
}

}  // namespace

BuildPaths build_paths() {
  std::error_code ignored;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ignored);
  std::string derived = self.empty() ? std::string(".") : self.parent_path().parent_path().string();
  BuildPaths paths;
  paths.build_dir = environment_or("VARKO_BUILD_DIR", derived);
  paths.source_dir = environment_or("VARKO_SOURCE_DIR", source_dir_of(paths.build_dir));
  return paths;
}

InstalledBroker::InstalledBroker() {
  char templ[] = "/run/varko-e2e-XXXXXX";
  if (::mkdtemp(templ) == nullptr) {
    error_ = "mkdtemp under /run failed (the end-to-end tests run as root)";
    return;
  }
  root_ = templ;
  // Desktop users must reach the pipe below it.
  ::chmod(root_.c_str(), 0755);
  auto paths = build_paths();
  auto installed = run_program(
      "/bin/bash", {paths.source_dir + "/scripts/install-broker", paths.build_dir + "/varko-broker"},
      {{"VARKO_SYSTEM_ROOT", root_}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  if (installed.exit_code != 0) {
    error_ = "install-broker: " + installed.standard_error;
    return;
  }
  program_ = trimmed(installed.standard_output);
  auto install = run({"--install"});
  installed_ = install.exit_code == 0;
  if (!installed_) error_ = "--install: " + trimmed(install.standard_error);
}

InstalledBroker::~InstalledBroker() {
  if (installed_) {
    auto removed = run({"--uninstall"});
    if (removed.exit_code != 0) std::fprintf(stderr, "--uninstall: %s\n", removed.standard_error.c_str());
  }
  // A service the uninstall could not stop is still ours to end.
  if (pid_t pid = service_pid(); pid > 0) {
    std::error_code ignored;
    auto image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).string();
    if (image.starts_with(root_ + "/")) ::kill(pid, SIGKILL);
  }
  if (!root_.empty()) remove_tree(root_);
}

pid_t InstalledBroker::service_pid() const {
  if (root_.empty()) return 0;
  platform::ServiceManager manager(root_, platform::virtual_service_accounts());
  auto status = manager.query_status(kServiceName);
  if (!status || status->status.current_state != platform::kServiceRunning) return 0;
  return status->process_id;
}

ProgramRun InstalledBroker::run(const std::vector<std::string> &args, std::chrono::milliseconds limit) const {
  return run_program(program_, args, {{"VARKO_SYSTEM_ROOT", root_}}, limit);
}

common::Result<protocol::Response> InstalledBroker::ask(const protocol::Request &request) const {
  return request_at(root_, request);
}

common::Result<protocol::Response> InstalledBroker::ask_as(const ChildIdentity &identity,
                                                           const protocol::Request &request) const {
  // The child sends its answer back as a tagged text: "R" and the response
  // body, or "E" and the error.
  std::string reply = run_in_child(identity, [&]() -> std::string {
    auto response = request_at(root_, request);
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

std::map<std::string, std::string> desktop_environment(const InstalledBroker &broker,
                                                       const std::string &home) {
  return {{"VARKO_SYSTEM_ROOT", broker.root()}, {"HOME", home}, {"PATH", "/usr/bin:/bin"}};
}

ChildIdentity desktop_identity(const TestUser &user) {
  return {user.uid(), user.uid(), user.gid(), user.groups()};
}

}  // namespace test_support
