// The whole road with the real program: installed into a private system
// root and started by the layer's service manager under its virtual account,
// asked over the real pipe by an ordinary desktop user and by an elevated
// administrator, logging in to a real sshd on 127.0.0.1.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "e2e/road_fixture.h"

namespace e2e {
namespace {

TEST_F(Road, StagedSessionIsReviewedApprovedListedAndConnected) {
  const std::string id = new_session_id();
  const std::string ticket = stage(id);
  ASSERT_FALSE(ticket.empty());

  // The administrator is shown the key the server presents now.
  auto reviewed = broker_->ask(Request{Request::Review{ticket}});
  const auto *review = as<Response::Review>(reviewed);
  ASSERT_NE(review, nullptr) << text_of(reviewed);
  EXPECT_EQ(review->review->fingerprint, openssh_fingerprint(server_->host_key_file() + ".pub"));
  EXPECT_EQ(review->review->ownerSid, sid_of(*desktop_));
  EXPECT_TRUE(review->review->needsSecret);
  EXPECT_EQ(review->review->oldFingerprint, "");

  auto approved = broker_->ask(approve(ticket, account_->password()));
  EXPECT_NE(as<Response::Complete>(approved), nullptr) << text_of(approved);

  auto listed = broker_->ask_as(desktop(), Request{Request::List{}});
  const auto *profiles = as<Response::Profiles>(listed);
  ASSERT_NE(profiles, nullptr) << text_of(listed);
  ASSERT_EQ(profiles->profiles.size(), 1u);
  const auto &profile = profiles->profiles[0];
  EXPECT_EQ(profile.target.id, id);
  EXPECT_EQ(profile.target.port, server_->port());
  EXPECT_EQ(profile.hostKey, server_->host_key());
  EXPECT_EQ(profile.revision, 1u);

  // The service logs in with the stored password before it answers.
  auto connected = broker_->ask_as(desktop(), Request{Request::Connect{id, ""}});
  EXPECT_NE(as<Response::Connected>(connected), nullptr) << text_of(connected);
  EXPECT_TRUE(server_->wait_for_log("Accepted password for " + account_->name(), test_support::kPeerLimit))
      << server_->log();

  // Someone else's pipe request finds nothing of it.
  test_support::TestUser stranger;
  auto foreign = broker_->ask_as(test_support::desktop_identity(stranger), Request{Request::Connect{id, ""}});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "会话尚未托管或已删除，请在 Varko 中迁移或配置凭据");
  auto their_list = broker_->ask_as(test_support::desktop_identity(stranger), Request{Request::List{}});
  ASSERT_NE(as<Response::Profiles>(their_list), nullptr) << text_of(their_list);
  EXPECT_TRUE(as<Response::Profiles>(their_list)->profiles.empty());
}

TEST_F(Road, RefusalsOnTheRoadAreAnsweredWithTheirTexts) {
  const std::string id = new_session_id();
  const std::string ticket = stage(id);
  ASSERT_FALSE(ticket.empty());
  struct Case {
    const char *name;
    bool as_desktop;
    Request request;
    const char *error;
  } before_review[] = {
      {"review by the desktop user", true, Request{Request::Review{ticket}}, "查看审批需要管理员权限"},
      {"approval before the key was checked", false, approve(ticket, account_->password()),
       "必须先核对目标主机指纹"},
      {"review of an unknown ticket", false, Request{Request::Review{"00000000-0000-4000-8000-000000000000"}},
       "确认请求已失效，请重新操作"},
  };
  for (auto &c : before_review) {
    auto answer = c.as_desktop ? broker_->ask_as(desktop(), c.request) : broker_->ask(c.request);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
  auto reviewed = broker_->ask(Request{Request::Review{ticket}});
  ASSERT_NE(as<Response::Review>(reviewed), nullptr) << text_of(reviewed);
  // A missing password is found only after the ticket was taken: it is used
  // up, and nothing is stored.
  auto without_secret = broker_->ask(Request{Request::Approve{ticket, std::nullopt}});
  ASSERT_FALSE(without_secret);
  EXPECT_EQ(without_secret.error(), "请在安全窗口输入凭据");
  auto again = broker_->ask(approve(ticket, account_->password()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "确认请求已失效，请重新操作");
  auto listed = broker_->ask_as(desktop(), Request{Request::List{}});
  ASSERT_NE(as<Response::Profiles>(listed), nullptr) << text_of(listed);
  for (const auto &profile : as<Response::Profiles>(listed)->profiles) EXPECT_NE(profile.target.id, id);
}

TEST_F(Road, SixtyFourConcurrentStatusClientsAreAllAnswered) {
  constexpr int kClients = 64;
  std::vector<std::string> outcomes(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto answer = broker_->ask(Request{Request::Status{}});
      const auto *ready = as<Response::Ready>(answer);
      outcomes[static_cast<std::size_t>(i)] =
          ready ? "ready " + std::to_string(ready->version) : text_of(answer);
    });
  }
  for (auto &c : clients) c.join();
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(outcomes[static_cast<std::size_t>(i)], "ready 2") << "client " << i;
}

// The service is started from `--install`, whose output a caller may be
// reading: it must not keep that caller's streams open.
TEST_F(Road, ServiceHoldsNoStreamOfWhoeverInstalledIt) {
  pid_t pid = broker_->service().pid();
  ASSERT_GT(pid, 0);
  for (int fd : {0, 1, 2}) {
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
    EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
  }
}

}  // namespace
}  // namespace e2e
