/*
 * Installs the broker into a temporary system root with the install script, then watches and
 * steers the service through a manager built anew for each call. No service status is kept here,
 * so two calls in a row may see different moments. The destructor goes in a fixed order: end the
 * process, wait for the stopped state, delete the registration.
 */
#include "support/service_root.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/process.h"
#include "platform/scm.h"

namespace test_support {

namespace {

platform::ServiceManager manager(const std::filesystem::path &root) {
  return platform::ServiceManager(root, platform::virtual_service_accounts());
}

}  // namespace

std::optional<bool> kill_service_of(const std::filesystem::path &root, std::chrono::milliseconds limit) {
  const auto scm = manager(root);
  auto status = scm.query_status("VarkoBroker");
  if (!status || status->process_id <= 0) return std::nullopt;
  auto service = platform::open_process(status->process_id);
  // Asked again after the open: if the service went from process 41 to 57 in between, the numbers
  // differ and nothing is killed.
  auto again = scm.query_status("VarkoBroker");
  if (!service || !again || again->process_id != status->process_id) return std::nullopt;
  return platform::terminate_process(*service) && platform::wait_process_exit(*service, in_ms(limit));
}

ServiceRoot::ServiceRoot() {
  if (!root_.ok()) return;
  auto installed =
      run_program("/bin/bash", {source_directory() + "/scripts/install-broker", broker_binary()},
                  {{"VARKO_SYSTEM_ROOT", root_.path()}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  // A failed install marks the test as failed but does not stop it, so a test checks ok() before
  // it goes on.
  EXPECT_EQ(installed.exit_code, 0) << installed.standard_error;
  ok_ = installed.exit_code == 0;
}

ServiceRoot::~ServiceRoot() {
  if (!root_.ok()) return;
  // Asks the manager and not ok_, since an install that failed late may still have registered the
  // service.
  if (!registered()) return;
  (void)kill_service_of(root_.path());
  wait_for_state(platform::kServiceStopped);
  (void)manager(root_.path()).delete_service("VarkoBroker");
}

std::string ServiceRoot::installed_program() const {
  return root_.native("drives/C/Program Files/Varko/varko-broker.exe");
}
std::string ServiceRoot::data_directory() const { return root_.native("drives/C/ProgramData/VarkoBroker"); }
std::string ServiceRoot::pipe_path() const { return root_.native("pipe/VarkoBroker-v1"); }

ProgramRun ServiceRoot::run(const std::string &program, const std::vector<std::string> &args) const {
  return run_program(program, args, {{"VARKO_SYSTEM_ROOT", root_.path()}});
}

ProgramRun ServiceRoot::run_installed(const std::vector<std::string> &args) const {
  return run(installed_program(), args);
}

// Gives 0 when the manager has no status for the service.
std::uint32_t ServiceRoot::state() const {
  auto status = manager(root_.path()).query_status("VarkoBroker");
  return status ? status->status.current_state : 0;
}

pid_t ServiceRoot::pid() const {
  auto status = manager(root_.path()).query_status("VarkoBroker");
  return status ? status->process_id : 0;
}

// Gives 0xFFFFFFFF when there is no status, because 0 is what a service reports after a clean end.
std::uint32_t ServiceRoot::exit_code() const {
  auto status = manager(root_.path()).query_status("VarkoBroker");
  return status ? status->status.win32_exit_code : 0xFFFFFFFFu;
}

bool ServiceRoot::registered() const {
  return static_cast<bool>(manager(root_.path()).open_service("VarkoBroker"));
}

bool ServiceRoot::register_tool_as_service(const std::string &tool,
                                           const std::vector<std::string> &arguments) const {
  platform::ServiceConfig config;
  config.display_name = "VarkoBroker";
  // Run as the service's account, which may not enter the checkout.
  config.binary = reachable_tool(tool);
  config.arguments = arguments;
  config.account = "NT SERVICE\\VarkoBroker";
  return static_cast<bool>(manager(root_.path()).create_service("VarkoBroker", config));
}

bool ServiceRoot::wait_for_state(std::uint32_t wanted, std::chrono::milliseconds limit) const {
  return eventually([&] { return state() == wanted; }, limit);
}

}  // namespace test_support
