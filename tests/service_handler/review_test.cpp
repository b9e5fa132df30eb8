// Reviews of staged changes: who may ask, single and batch answers, and the
// host key each target presents now, probed from a real sshd.

#include <gtest/gtest.h>

#include <atomic>

#include "handler_harness.h"
#include "proxy/host_key.h"
#include "support/proxies.h"
#include "support/sshd.h"

namespace handler_test {
namespace {

using protocol::Request;
using protocol::Response;

constexpr char kFirst[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kSecond[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The targets from target_of all lead to the one sshd. A host key is presented before any login,
// so "deploy" need not be an account there.
struct ReviewTest : ::testing::Test {
  HandlerHarness harness;
  test_support::Sshd server;

  protocol::Target target_of(const std::string &id) const {
    return {id, "127.0.0.1", server.port(), "deploy", false};
  }
  // On any answer but Staged the test is marked failed and an empty ticket is returned; the
  // calling test still runs on.
  std::string stage(const Request &request) {
    auto response = harness.ask(request);
    if (!response || !std::holds_alternative<Response::Staged>(response->value)) {
      ADD_FAILURE() << error_text(response);
      return "";
    }
    return std::get<Response::Staged>(response->value).ticket;
  }
  std::string stage_import(const std::string &id) {
    return stage(Request::StageImport{target_of(id), test_support::sample_secrets("pw"), ""});
  }
};

TEST_F(ReviewTest, OnlyElevatedCallersMayReview) {
  ASSERT_TRUE(harness.ok());
  test_support::TestUser user;
  test_support::TestUser admin({"sudo"});  // an administrator, not elevated
  ASSERT_TRUE(user.ok() && admin.ok());
  const std::string ticket = stage_import(kFirst);
  // The ticket is valid and was staged by the test process itself, so the expected text shows a
  // refusal for missing rights and not for an unknown ticket. Membership in sudo alone does not
  // change the answer.
  for (const auto *caller : {&user, &admin}) {
    EXPECT_EQ(error_text(harness.ask_as(desktop_of(*caller), Request::Review{ticket})),
              "查看审批需要管理员权限");
  }
  // Nothing was probed for them: approving still needs a review first.
  auto locked = harness.store().lock();
  // The lock stays held to the end of the test and so covers the reads through `pending`.
  ASSERT_TRUE(locked);
  auto pending = (*locked)->find_pending(ticket);
  ASSERT_TRUE(pending);
  EXPECT_FALSE((*pending)->probed_host_key);
}

// One import is reviewed alone, then together with a second one in a batch, and the batch is
// approved. The steps build on each other: the approval relies on the keys that the batch review
// probed.
TEST_F(ReviewTest, SingleAndBatchReviewsCarryTheProbedKey) {
  ASSERT_TRUE(harness.ok());
  const std::string key = server.host_key();
  const std::string fingerprint = proxy::host_key_fingerprint(key);
  // An empty fingerprint is what a review shows when it has no key, so comparing with one would
  // prove nothing.
  ASSERT_FALSE(fingerprint.empty());

  const std::string first = stage_import(kFirst);
  auto single = harness.ask(Request::Review{first});
  ASSERT_TRUE(single && std::holds_alternative<Response::Review>(single->value)) << error_text(single);
  // Refers into `single`, which must stay alive and unchanged while `review` is used.
  const protocol::Review &review = *std::get<Response::Review>(single->value).review;
  EXPECT_EQ(review.ownerSid, harness.self_sid());
  EXPECT_EQ(review.fingerprint, fingerprint);
  // No record is stored for this session yet, so there is no earlier key to show. The delete test
  // below has the opposite case: an old fingerprint and no new one.
  EXPECT_EQ(review.oldFingerprint, "");
  EXPECT_EQ(review.target, target_of(kFirst));
  EXPECT_TRUE(review.import);
  EXPECT_FALSE(review.needsSecret);

  const std::string second = stage_import(kSecond);
  // The tickets are listed against the order of staging, so the checks below tell the batch's
  // order from the order in which the changes were staged.
  const std::string batch = stage(Request::Batch{{second, first}});
  auto batched = harness.ask(Request::Review{batch});
  ASSERT_TRUE(batched && std::holds_alternative<Response::BatchReview>(batched->value))
      << error_text(batched);
  const auto &reviews = std::get<Response::BatchReview>(batched->value).reviews;
  // Fatal, because the next lines index both elements.
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[0].target->id, kSecond);  // the batch's own order
  EXPECT_EQ(reviews[1].target->id, kFirst);
  for (const auto &r : reviews) EXPECT_EQ(r.fingerprint, fingerprint);

  // The probed key itself was recorded, so the batch can be approved and
  // the stored sessions trust exactly that key.
  auto approved = harness.ask(Request::Approve{batch, std::nullopt});
  ASSERT_TRUE(approved && std::holds_alternative<Response::Complete>(approved->value))
      << error_text(approved);
  auto listed = harness.ask(Request::List{});
  ASSERT_TRUE(listed && std::holds_alternative<Response::Profiles>(listed->value));
  // Compares the whole host key, where the reviews above carried only its fingerprint.
  for (const auto &profile : std::get<Response::Profiles>(listed->value).profiles)
    EXPECT_EQ(profile.hostKey, key);
}

// The seeded record pairs the silent listener's port with the sshd's host key. A probe of that
// port could yield no key, so a successful review with an empty new fingerprint shows that the old
// one came from the stored record.
TEST_F(ReviewTest, DeleteReviewsProbeNothingAndStoreTextsPassThrough) {
  ASSERT_TRUE(harness.ok());
  support::SilentListener silent;  // no key ever comes from here
  harness.seed(harness.self_sid(), {kFirst, "127.0.0.1", silent.port(), "deploy", false}, 2,
               server.host_key(), "pw");

  const std::string removal = stage(Request::Stage{protocol::DeleteChange{kFirst}, ""});
  auto review = harness.ask(Request::Review{removal});
  ASSERT_TRUE(review && std::holds_alternative<Response::Review>(review->value)) << error_text(review);
  const protocol::Review &shown = *std::get<Response::Review>(review->value).review;
  EXPECT_EQ(shown.fingerprint, "");
  EXPECT_EQ(shown.oldFingerprint, proxy::host_key_fingerprint(server.host_key()));
  EXPECT_EQ(shown.target->port, silent.port());
  // The revision given to seed, carried through to the review.
  EXPECT_EQ(shown.revision, 2u);

  struct Case {
    const char *name;
    std::string ticket;
    std::string expected;
  };
  // A well-formed ticket that was never staged and a string that is no UUID must get the same
  // text.
  const std::vector<Case> cases = {
      {"unknown ticket", "3f2504e0-4f89-11d3-9a0c-0305e82c3399", "确认请求已失效，请重新操作"},
      {"not a UUID", "nope", "确认请求已失效，请重新操作"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(harness.ask(Request::Review{c.ticket})), c.expected);
  }
}

// The members of a batch are probed together, yet the answer is the one
// going through them in ticket order gives: the second member's proxy
// refuses at once while the first member's target says nothing until then
// and then hangs up, and the first member's failure is the answer.
TEST(ReviewProbeTest, TheFirstFailureInTicketOrderIsTheAnswer) {
  service::HandlerLimits limits = test_limits();
  limits.dispatch.probe = std::chrono::seconds(20);  // what the earlier member's target is given
  HandlerHarness harness(limits);
  ASSERT_TRUE(harness.ok());
  // Set in one server's handler and read in the other's and in the test, hence atomic. It is
  // declared before both servers because their handlers hold a reference to it, so it must be
  // destroyed after them.
  std::atomic<bool> refused{false};
  support::ScriptedServer refusing_proxy([&](int fd) {
    support::read_until(fd, "\r\n\r\n");
    support::write_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    // Set only after the refusal is written, so the mute target cannot hang up before the proxy
    // has answered.
    refused = true;
  });
  // Sends nothing and holds the connection until the proxy has refused or the prober has gone. If
  // the members were probed one after another, `refused` would still be false here and the first
  // probe would wait out its limit.
  support::ScriptedServer mute_target(
      [&](int fd) { test_support::eventually([&] { return refused || support::peer_hung_up(fd); }); });
  // Gives the later member a port of its own; the way there leads through the proxy, which
  // refuses.
  support::SilentListener never_reached;

  auto stage = [&](const char *id, std::uint16_t port, const std::string &proxy) {
    auto staged = harness.ask(Request::StageImport{
        {id, "127.0.0.1", port, "deploy", false}, test_support::sample_secrets("pw"), proxy});
    EXPECT_TRUE(staged && std::holds_alternative<Response::Staged>(staged->value)) << error_text(staged);
    return staged ? std::get<Response::Staged>(staged->value).ticket : "";
  };
  const std::string earlier = stage(kFirst, mute_target.port(), "");
  const std::string later =
      stage(kSecond, never_reached.port(), "http://127.0.0.1:" + std::to_string(refusing_proxy.port()));
  // Ticket order is the order of this list, so the mute target's member comes first although its
  // probe fails last.
  auto batch = harness.ask(Request::Batch{{earlier, later}});
  ASSERT_TRUE(batch && std::holds_alternative<Response::Staged>(batch->value)) << error_text(batch);

  EXPECT_EQ(error_text(harness.ask(Request::Review{std::get<Response::Staged>(batch->value).ticket})),
            "无法获取目标主机指纹，请检查地址和网络");
  // The error text alone would also fit a review that stopped at the first member; this flag shows
  // that the second one was probed as well.
  EXPECT_TRUE(refused) << "the later member was not probed beside the earlier one";
}

// Unlike the deletion above, a ConfigureChange is probed, and here the probe can end only by its
// limit.
TEST(ReviewProbeTest, ASilentServerGivesNoFingerprint) {
  service::HandlerLimits limits = test_limits();
  // The review waits this long in full. It must stay well below the 20 seconds that exchange_at
  // waits for a reply, or the client would give up before the error arrives.
  limits.dispatch.probe = std::chrono::milliseconds(200);
  HandlerHarness harness(limits);
  ASSERT_TRUE(harness.ok());
  support::SilentListener silent;
  auto staged = harness.ask(Request::Stage{
      protocol::ConfigureChange{{kFirst, "127.0.0.1", silent.port(), "deploy", false}, true}, ""});
  ASSERT_TRUE(staged && std::holds_alternative<Response::Staged>(staged->value)) << error_text(staged);
  EXPECT_EQ(error_text(harness.ask(Request::Review{std::get<Response::Staged>(staged->value).ticket})),
            "无法获取目标主机指纹，请检查地址和网络");
}

}  // namespace
}  // namespace handler_test
