// Store requests through a real pipe connection: what the owner sees and
// may do, and what another user of the machine is refused.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "common/uuid.h"
#include "handler_harness.h"
#include "protocol/envelope.h"
#include "support/store_fixtures.h"

namespace handler_test {
namespace {

using protocol::Request;
using protocol::Response;

constexpr char kSession[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

std::string ticket_of(const std::optional<Response> &response) {
  if (!response) return "";
  const auto *staged = std::get_if<Response::Staged>(&response->value);
  return staged ? staged->ticket : "";
}

std::vector<protocol::Profile> profiles_of(const std::optional<Response> &response) {
  if (!response) return {};
  const auto *listed = std::get_if<Response::Profiles>(&response->value);
  return listed ? listed->profiles : std::vector<protocol::Profile>{};
}

bool is_complete(const std::optional<Response> &response) {
  return response && std::holds_alternative<Response::Complete>(response->value);
}

TEST(StoreRequestsTest, OwnerSeesAndChangesItsSessionsAndAnotherUserCannot) {
  HandlerHarness harness;
  ASSERT_TRUE(harness.ok());
  test_support::TestUser stranger;
  ASSERT_TRUE(stranger.ok());
  const auto desktop = desktop_of(stranger);
  auto target = test_support::sample_target(kSession);
  harness.seed(harness.self_sid(), target, 4, "ssh-ed25519 AAAA", "pw");
  {
    auto locked = harness.store().lock();
    auto profile = (*locked)->load_record(harness.self_sid(), kSession);
    ASSERT_TRUE(profile && *profile);
    (*profile)->profile.cleanupPending = true;
    ASSERT_TRUE((*locked)->save_record(harness.self_sid(), (*profile)->profile, (*profile)->secrets));
  }

  // Listing: the owner sees its session, the other user nothing.
  auto mine = profiles_of(harness.ask(Request::List{}));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].target, target);
  EXPECT_EQ(mine[0].revision, 4u);
  EXPECT_TRUE(profiles_of(harness.ask_as(desktop, Request::List{})).empty());

  // Staging a delete: the owner's session is found, the other user's
  // delete is staged against its own (empty) row and never touches ours.
  const std::string ticket = ticket_of(harness.ask(Request::Stage{protocol::DeleteChange{kSession}, ""}));
  ASSERT_FALSE(ticket.empty());

  // The other user cannot cancel the owner's ticket, nor approve it
  // (not elevated), nor finish the owner's clean-up.
  EXPECT_TRUE(is_complete(harness.ask_as(desktop, Request::Cancel{ticket})));
  EXPECT_EQ(error_text(harness.ask_as(desktop, Request::Approve{ticket, std::nullopt})),
            "修改凭据需要管理员确认");
  EXPECT_EQ(error_text(harness.ask_as(desktop, Request::CleanupComplete{kSession, 4})), "会话不存在");

  // The owner finishes its clean-up; a stale revision is refused.
  EXPECT_NE(error_text(harness.ask(Request::CleanupComplete{kSession, 3})), "<complete>");
  EXPECT_TRUE(is_complete(harness.ask(Request::CleanupComplete{kSession, 4})));
  EXPECT_FALSE(profiles_of(harness.ask(Request::List{}))[0].cleanupPending);

  // The ticket survived the other user's cancel: the owner (elevated here)
  // approves it, and the session is gone.
  EXPECT_TRUE(is_complete(harness.ask(Request::Approve{ticket, std::nullopt})));
  EXPECT_TRUE(profiles_of(harness.ask(Request::List{})).empty());

  // The owner's own cancel of a fresh ticket takes effect.
  harness.seed(harness.self_sid(), target, 6, "ssh-ed25519 AAAA", "pw");
  const std::string again = ticket_of(harness.ask(Request::Stage{protocol::DeleteChange{kSession}, ""}));
  EXPECT_TRUE(is_complete(harness.ask(Request::Cancel{again})));
  EXPECT_EQ(error_text(harness.ask(Request::Approve{again, std::nullopt})), "确认请求已失效，请重新操作");
}

TEST(StoreRequestsTest, EveryRequestGetsOneAnswerAndErrorTextsPassUnchanged) {
  HandlerHarness harness;
  ASSERT_TRUE(harness.ok());
  test_support::TestUser stranger;
  ASSERT_TRUE(stranger.ok());

  struct Case {
    const char *name;
    Request request;
    std::string expected;  // the error text, or "<status>" of the answer
  };
  const std::vector<Case> cases = {
      {"status", Request::Status{}, "<ready>"},
      {"bad session id", Request::Stage{protocol::DeleteChange{"not-a-uuid"}, ""}, "会话 ID 无效"},
      {"trust of a session not held", Request::Stage{protocol::TrustChange{kSession}, ""},
       "会话尚未托管，请先迁移"},
      {"unknown ticket", Request::Approve{"3f2504e0-4f89-11d3-9a0c-0305e82c3399", std::nullopt},
       "确认请求已失效，请重新操作"},
      {"empty batch", Request::Batch{{}}, "<error>"},
      {"cleanup of nothing", Request::CleanupComplete{kSession, 1}, "会话不存在"},
      {"update staging, empty package", Request::BeginUpdate{0, "sig"}, "更新包超过大小限制"},
      {"update release, bad ticket", Request::ReleaseUpdate{"nope"}, "更新请求无效"},
      {"update release, nothing staged", Request::ReleaseUpdate{"3f2504e0-4f89-11d3-9a0c-0305e82c3399"},
       "<error>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto response = harness.ask(c.request);
    if (c.expected == "<error>") {
      EXPECT_TRUE(response && std::holds_alternative<Response::Error>(response->value));
    } else {
      EXPECT_EQ(error_text(response), c.expected);
    }
    auto outcome = harness.next_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome) << outcome->error();  // the answer was written
  }

  auto ready = harness.ask_as(desktop_of(stranger), Request::Status{});
  ASSERT_TRUE(ready);
  ASSERT_TRUE(std::holds_alternative<Response::Ready>(ready->value));
  EXPECT_EQ(std::get<Response::Ready>(ready->value).version, 2u);
}

TEST(StoreRequestsTest, BrokenStoreLockIsReported) {
  HandlerHarness harness;
  ASSERT_TRUE(harness.ok());
  harness.store().mark_broken();
  EXPECT_EQ(error_text(harness.ask(Request::Status{})), "服务存储不可用");
  EXPECT_EQ(error_text(harness.ask(Request::List{})), "服务存储不可用");
  EXPECT_EQ(error_text(harness.ask(Request::Review{"whatever"})), "服务存储不可用");
  // A Connect gets no reply at all.
  EXPECT_EQ(harness.exchange(frame_of(Request::Connect{kSession, ""})), "");
}

// Status is answered only once the store lock could be taken, so that the
// installer's health check sees a store that is held up. It waits off the
// threads that serve pipes: with as many statuses waiting as there are such
// threads, requests that need no store are still answered.
TEST(StoreRequestsTest, StatusWaitsForTheStoreLockWhileOtherWorkIsAnswered) {
  HandlerHarness harness;
  ASSERT_TRUE(harness.ok());
  test_support::TestUser stranger;
  ASSERT_TRUE(stranger.ok());
  std::optional<common::Result<store::SharedStore::Guard>> held(harness.store().lock());
  ASSERT_TRUE(*held);
  std::vector<int> statuses;
  for (int i = 0; i < HandlerHarness::kThreads; ++i)
    statuses.push_back(send_only(harness.socket_path(), frame_of(Request::Status{})));

  EXPECT_EQ(error_text(harness.ask(Request::ReleaseUpdate{"not a ticket"})), "更新请求无效");
  EXPECT_EQ(error_text(harness.ask_as(desktop_of(stranger), Request::Review{"whatever"})),
            "查看审批需要管理员权限");
  for (int fd : statuses) {
    pollfd waiting{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 200), 0) << "status was answered while the store lock was held";
  }

  held.reset();
  for (int fd : statuses) {
    auto ready = single_response(read_to_end(fd));
    ASSERT_TRUE(ready) << "status was not answered once the lock was free";
    ASSERT_TRUE(std::holds_alternative<Response::Ready>(ready->value)) << error_text(ready);
    EXPECT_EQ(std::get<Response::Ready>(ready->value).version, 2u);
  }
}

TEST(StoreRequestsTest, ADamagedRecordIsReportedAndEndsAConnectWithoutReply) {
  HandlerHarness harness;
  ASSERT_TRUE(harness.ok());
  harness.seed(harness.self_sid(), test_support::sample_target(kSession), 2, "ssh-ed25519 AAAA", "pw");
  ASSERT_EQ(test_support::sqlite3_cli(harness.database_path(), "UPDATE records SET sealed = x'00';"), "");

  const std::string damaged = error_text(harness.ask(Request::List{}));
  EXPECT_NE(damaged, "<profiles>");
  ASSERT_TRUE(harness.next_outcome());
  EXPECT_EQ(harness.exchange(frame_of(Request::Connect{kSession, ""})), "");
  auto outcome = harness.next_outcome();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), damaged);  // the store's own text
}

// The way out for the owner of a record that no longer opens, the way the
// approval tool takes it: the owner stages the deletion, an administrator
// reviews it (shown without a stored target) and approves it, and the
// owner's list works again.
TEST(StoreRequestsTest, ADamagedRecordIsDeletedThroughReviewAndApproval) {
  HandlerHarness harness;
  ASSERT_TRUE(harness.ok());
  harness.seed(harness.self_sid(), test_support::sample_target(kSession), 2, "ssh-ed25519 AAAA", "pw");
  test_support::damage_sealed_byte(harness.database_path(), kSession, 10);
  EXPECT_EQ(error_text(harness.ask(Request::List{})), "服务凭据记录损坏");

  const std::string ticket = ticket_of(harness.ask(Request::Stage{protocol::DeleteChange{kSession}, ""}));
  ASSERT_FALSE(ticket.empty());
  auto review = harness.ask(Request::Review{ticket});
  ASSERT_TRUE(review && std::holds_alternative<Response::Review>(review->value)) << error_text(review);
  const protocol::Review &shown = *std::get<Response::Review>(review->value).review;
  EXPECT_FALSE(shown.target);
  EXPECT_EQ(shown.oldFingerprint, "");
  EXPECT_EQ(shown.revision, 2u);
  EXPECT_TRUE(is_complete(harness.ask(Request::Approve{ticket, std::nullopt})));
  auto listed = harness.ask(Request::List{});
  ASSERT_TRUE(listed && std::holds_alternative<Response::Profiles>(listed->value)) << error_text(listed);
  EXPECT_TRUE(profiles_of(listed).empty());
}

// A list whose reply is exactly as long as a message allows is answered;
// one byte more and it is answered with an error in words instead of a
// closed pipe. The service refuses it while writing the profiles into the
// reply, from what each takes written: two large profiles pin that edge.
TEST(StoreRequestsTest, AListTooLargeForOneMessageIsAnsweredWithAnError) {
  HandlerHarness harness;
  ASSERT_TRUE(harness.ok());
  std::vector<protocol::Profile> stored;
  for (int i = 0; i < 2; ++i) {
    protocol::Target target{common::new_ticket(), "h", 7, std::string(1'000'000, 'u'), true};
    stored.push_back(protocol::Profile{target, 1, "ssh-ed25519 AAAA", false});
  }
  auto reply_size = [&] {
    std::sort(stored.begin(), stored.end(),
              [](const auto &a, const auto &b) { return a.target.id < b.target.id; });
    return protocol::encode_response_body(Response{Response::Profiles{stored}})->size();
  };
  // The last one's name takes what is left of a whole message.
  stored.back().target.username += std::string(protocol::MAX_MESSAGE_BYTES - reply_size(), 'u');
  ASSERT_EQ(reply_size(), protocol::MAX_MESSAGE_BYTES);
  for (const auto &profile : stored)
    harness.seed(harness.self_sid(), profile.target, 1, profile.hostKey, "pw");
  auto fits = harness.ask(Request::List{});
  ASSERT_TRUE(fits && std::holds_alternative<Response::Profiles>(fits->value)) << error_text(fits);
  EXPECT_EQ(profiles_of(fits), stored);

  stored.back().target.username += "u";
  harness.seed(harness.self_sid(), stored.back().target, 1, stored.back().hostKey, "pw");
  EXPECT_EQ(error_text(harness.ask(Request::List{})), "托管会话过多，会话列表超出服务消息上限");
}

TEST(StoreRequestsTest, SixtyFourConcurrentClientsAreAllAnswered) {
  HandlerHarness harness;
  ASSERT_TRUE(harness.ok());
  constexpr int kClients = 64;
  std::vector<std::optional<Response>> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] { answers[i] = harness.ask(Request::Status{}); });
  for (auto &client : clients) client.join();
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(answers[i]) << i;
    EXPECT_TRUE(std::holds_alternative<Response::Ready>(answers[i]->value)) << i;
  }
}

}  // namespace
}  // namespace handler_test
