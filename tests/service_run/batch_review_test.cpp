// A batch review as the approval tool sends it: the real service, asked
// through the real pipe client with its one-minute limit for the answer,
// probes targets that are each as slow as a proxy makes them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/host_key.h"
#include "store/limits.h"
#include "support/installed_broker.h"
#include "support/proxies.h"
#include "support/sshd.h"
#include "support/store_fixtures.h"

namespace {

using protocol::Request;
using protocol::Response;

std::string session_id(std::size_t i) {
  char id[37];
  std::snprintf(id, sizeof id, "6b1e2f00-0000-4000-8000-%012zx", i);
  return id;
}

// Every target of the largest batch that probes (all the imports one
// account may have pending) answers only once the proxy holds all of them
// at once: a review that probes one member after another never sees a key,
// one that probes them together gets every key in one round.
TEST(BatchReview, TheLargestBatchOfSlowTargetsIsReviewedWithinTheClientLimit) {
  test_support::InstalledBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  test_support::Sshd server;
  support::Tinyproxy tinyproxy;
  constexpr std::size_t kMembers = store::MAX_PENDING_IMPORTS_PER_OWNER;
  support::HoldingProxy slow(tinyproxy.port(), kMembers);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(slow.port());

  std::vector<std::string> tickets;
  for (std::size_t i = 0; i < kMembers; ++i) {
    const protocol::Target target{session_id(i), "127.0.0.1", server.port(), "deploy", false};
    auto staged =
        broker.ask(Request{Request::StageImport{target, test_support::sample_secrets("pw"), proxy}});
    ASSERT_TRUE(staged && std::holds_alternative<Response::Staged>(staged->value))
        << (staged ? "another answer" : staged.error());
    tickets.push_back(std::get<Response::Staged>(staged->value).ticket);
  }
  auto batch = broker.ask(Request{Request::Batch{tickets}});
  ASSERT_TRUE(batch && std::holds_alternative<Response::Staged>(batch->value))
      << (batch ? "another answer" : batch.error());

  auto reviewed = broker.ask(Request{Request::Review{std::get<Response::Staged>(batch->value).ticket}});
  ASSERT_TRUE(reviewed) << reviewed.error();
  ASSERT_TRUE(std::holds_alternative<Response::BatchReview>(reviewed->value));
  const auto &reviews = std::get<Response::BatchReview>(reviewed->value).reviews;
  ASSERT_EQ(reviews.size(), kMembers);
  const std::string fingerprint = proxy::host_key_fingerprint(server.host_key());
  for (std::size_t i = 0; i < kMembers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(reviews[i].target);
    EXPECT_EQ(reviews[i].target->id, session_id(i));  // the batch's own order
    EXPECT_EQ(reviews[i].fingerprint, fingerprint);
  }
  EXPECT_EQ(slow.most_held(), kMembers);
}

}  // namespace
