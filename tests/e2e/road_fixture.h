#pragma once
// What the end-to-end tests share: the installed service, a real sshd with
// its login account, and an ordinary desktop user, once per suite (installing
// and starting them is the slow part; every test works on sessions of its
// own), and the steps of the road as a desktop and an administrator take
// them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/accounts.h"
#include "support/installed_broker.h"
#include "support/sshd.h"

namespace e2e {

using namespace std::chrono_literals;
using protocol::Request;
using protocol::Response;
using test_support::InstalledBroker;

template <class T>
const T *as(const common::Result<Response> &response) {
  return response ? std::get_if<T>(&response->value) : nullptr;
}

inline std::string text_of(const common::Result<Response> &response) {
  if (!response) return "error: " + response.error();
  return "response #" + std::to_string(response->value.index());
}

inline std::string new_session_id() {
  std::string id;
  std::ifstream("/proc/sys/kernel/random/uuid") >> id;
  return id;
}

// "SHA256:..." as OpenSSH prints it for the server's own key file.
inline std::string openssh_fingerprint(const std::string &public_key_file) {
  auto listed = test_support::shell_command("ssh-keygen -l -f " + public_key_file + " | cut -d' ' -f2");
  std::string text = listed.output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

inline std::string sid_of(const test_support::TestUser &user) {
  std::string sid;
  EXPECT_TRUE(platform::sid_for_uid(user.uid(), &sid));
  return sid;
}

class Road : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new InstalledBroker();
    server_ = new test_support::Sshd();
    account_ = new test_support::LoginUser();
    desktop_ = new test_support::TestUser();
  }
  static void TearDownTestSuite() {
    delete desktop_;
    delete server_;  // before the account its sessions ran as
    EXPECT_TRUE(test_support::wait_until_unused(account_->name(), test_support::kPeerLimit));
    delete account_;
    delete broker_;
  }
  void SetUp() override { ASSERT_TRUE(broker_->ok()) << broker_->error(); }

  static test_support::ChildIdentity desktop() { return test_support::desktop_identity(*desktop_); }

  static Request configure(const std::string &id) {
    protocol::Target target{id, "127.0.0.1", server_->port(), account_->name(), false};
    return Request{Request::Stage{protocol::ConfigureChange{target, true}, ""}};
  }

  static Request approve(const std::string &ticket, const std::string &password) {
    return Request{Request::Approve{ticket, protocol::Secrets(common::SecretString(password), {})}};
  }

  // Stages a password session as the desktop user; the ticket, or empty.
  static std::string stage(const std::string &id) {
    auto staged = broker_->ask_as(desktop(), configure(id));
    const auto *ticket = as<Response::Staged>(staged);
    EXPECT_NE(ticket, nullptr) << text_of(staged);
    return ticket ? ticket->ticket : "";
  }

  // A new password session of the desktop user, staged, reviewed and
  // approved; its id.
  static std::string held_session() {
    const std::string id = new_session_id();
    const std::string ticket = stage(id);
    auto reviewed = broker_->ask(Request{Request::Review{ticket}});
    EXPECT_NE(as<Response::Review>(reviewed), nullptr) << text_of(reviewed);
    auto approved = broker_->ask(approve(ticket, account_->password()));
    EXPECT_NE(as<Response::Complete>(approved), nullptr) << text_of(approved);
    return id;
  }

  // Options that make the real OpenSSH clients reach session `id` through
  // the service, with the desktop-side client as their transport. The pipe
  // server's host key is new at every service start: nothing to pin.
  static std::string through_service(const std::string &id) {
    return "-F /dev/null -o BatchMode=yes -o LogLevel=ERROR -o StrictHostKeyChecking=no "
           "-o UserKnownHostsFile=/dev/null -o ProxyCommand='" +
           test_support::varko_client_tool() + " --root " + broker_->root() + " connect " + id + "'";
  }

  // Runs a shell command as the desktop user: its exit status and output.
  static test_support::CommandResult as_desktop(const std::string &command) {
    auto text = test_support::run_in_child(desktop(), [&] {
      auto run = test_support::shell_command(command);
      return std::to_string(run.status) + "\n" + run.output;
    });
    test_support::CommandResult result;
    auto line = text.find('\n');
    if (line == std::string::npos) return result;
    result.status = std::atoi(text.substr(0, line).c_str());
    result.output = text.substr(line + 1);
    return result;
  }

  static inline InstalledBroker *broker_ = nullptr;
  static inline test_support::Sshd *server_ = nullptr;
  static inline test_support::LoginUser *account_ = nullptr;
  static inline test_support::TestUser *desktop_ = nullptr;
};

}  // namespace e2e
