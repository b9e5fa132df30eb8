// Installations on a machine of this test's own (private account files,
// without the machine-key group), where the group that every system root's
// service reads its key through comes and goes as on a real machine.

#include <grp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/dpapi.h"
#include "support/installed_broker.h"
#include "support/private_accounts.h"

namespace e2e {
namespace {

using protocol::Request;
using protocol::Response;
using test_support::InstalledBroker;

gid_t key_group_id() {
  const struct group *entry = ::getgrnam(std::string(platform::kMachineKeyGroup).c_str());
  return entry == nullptr ? 0 : entry->gr_gid;
}

// The owner's list, which opens every sealed record of the owner: the ids
// listed, or the service's refusal.
std::string listed_ids(const InstalledBroker &broker, const test_support::ChildIdentity &owner) {
  auto listed = broker.ask_as(owner, Request{Request::List{}});
  if (!listed) return "error: " + listed.error();
  if (const auto *refused = std::get_if<Response::Error>(&listed->value)) return refused->message;
  const auto *profiles = std::get_if<Response::Profiles>(&listed->value);
  if (profiles == nullptr) return "not a list";
  std::string ids;
  for (const auto &profile : profiles->profiles) ids += profile.target.id + "\n";
  return ids;
}

// An installation's group is deleted while its service is stopped (by an
// administrator, or by scripts/release-key-group, which does not see a
// system root outside /run), and the next start of another installation
// makes it again, under another id. The first service, started again as an
// upgrade does, must still open what it sealed.
TEST(NewMachine, AServiceStartedAfterItsKeyGroupWasMadeAgainOpensItsSessions) {
  // The system roots first (see private_accounts.h).
  InstalledBroker first(false), second(false);
  test_support::PrivateAccountFiles accounts;
  ASSERT_TRUE(accounts.ok());
  ASSERT_EQ(key_group_id(), 0u);

  ASSERT_TRUE(first.install()) << first.error();
  const gid_t made = key_group_id();
  test_support::ApprovedKeySession session(first);
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_EQ(listed_ids(first, session.desktop()), session.id() + "\n");

  auto stopped = first.service().run_installed({"--stop"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.standard_error;
  const std::string group(platform::kMachineKeyGroup);
  ASSERT_EQ(test_support::run_account_tool({"/usr/sbin/groupdel", group}), 0);
  // Some other system group took its id meanwhile.
  ASSERT_EQ(test_support::run_account_tool({"/usr/sbin/groupadd", "--system", "vkt-took-its-id"}), 0);
  ASSERT_TRUE(second.install()) << second.error();
  ASSERT_NE(key_group_id(), 0u);
  ASSERT_NE(key_group_id(), made);

  auto started = first.service().run_installed({"--install"});
  ASSERT_EQ(started.exit_code, 0) << started.standard_error;
  EXPECT_EQ(listed_ids(first, session.desktop()), session.id() + "\n");
}

}  // namespace
}  // namespace e2e
