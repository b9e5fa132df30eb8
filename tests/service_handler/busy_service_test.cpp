// One caller busy in ways that used to stop the service answering anyone
// else: a client that never reads its reply, and the approval of a key
// whose decoding takes seconds.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "handler_harness.h"
#include "support/key_lab.h"

namespace handler_test {
namespace {

using namespace std::chrono_literals;
using protocol::Request;
using protocol::Response;

constexpr char kSession[] = "5a1b2c3d-0000-4000-8000-00000000beef";

// Stores `count` sessions whose listing is far larger than what a socket
// buffers, in one transaction.
void seed_many(HandlerHarness &harness, int count) {
  auto locked = harness.store().lock();
  ASSERT_TRUE(locked);
  ASSERT_TRUE((*locked)->connection().execute_batch("BEGIN"));
  for (int i = 0; i < count; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
    protocol::Target target{id, std::string(253, 'h'), 22, std::string(128, 'u'), false};
    ASSERT_TRUE((*locked)->save_record(harness.self_sid(),
                                       protocol::Profile{target, 1, "ssh-ed25519 AAAA", false},
                                       test_support::sample_secrets("pw")));
  }
  ASSERT_TRUE((*locked)->connection().execute_batch("COMMIT"));
}

TEST(BusyService, AReplyTheClientNeverReadsEndsAtTheWriteLimit) {
  // The write limit is what is tried; it still leaves a reader that is
  // held back on a busy machine time to take its reply, and the request
  // limit is not what this test is about.
  auto limits = test_limits();
  limits.reply_write = 5s;
  limits.request_read = test_support::kPeerLimit;
  HandlerHarness harness(limits);
  ASSERT_TRUE(harness.ok());
  seed_many(harness, 2000);
  const int fd = send_only(harness.socket_path(), frame_of(Request::List{}));
  auto outcome = harness.next_outcome(test_support::kPeerLimit);
  ASSERT_TRUE(outcome) << "the connection still holds its slot";
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "管道应答超时");
  ::close(fd);
  // A reader that takes its reply in time gets all of it.
  auto listed = harness.ask(Request::List{});
  ASSERT_TRUE(listed && std::holds_alternative<Response::Profiles>(listed->value)) << error_text(listed);
  EXPECT_EQ(std::get<Response::Profiles>(listed->value).profiles.size(), 2000u);
}

// While an administrator approves a key whose key derivation takes
// seconds, another user's status and list are answered: the key is decoded
// neither under the store lock nor on the threads that serve the pipe.
TEST(BusyService, ASlowKeyBeingApprovedLeavesOtherUsersAnswered) {
  HandlerHarness harness;
  ASSERT_TRUE(harness.ok());
  test_support::TestUser other;
  ASSERT_TRUE(other.ok());
  test_support::KeyLab lab;
  lab.run("ssh-keygen -q -t ed25519 -a 150 -N \"$P\" -C '' -f slow");
  const std::string key = lab.read("slow");

  auto staged =
      harness.ask(Request::StageImport{test_support::sample_target(kSession, true),
                                       test_support::sample_secrets(test_support::kPassphrase, key), ""});
  ASSERT_TRUE(staged && std::holds_alternative<Response::Staged>(staged->value)) << error_text(staged);
  const std::string ticket = std::get<Response::Staged>(staged->value).ticket;
  {
    auto locked = harness.store().lock();
    ASSERT_TRUE(locked && (*locked)->record_probed_fingerprint(ticket, "ssh-ed25519 AAAA"));
  }

  std::atomic<bool> sent{false}, approved{false};
  std::string approval;
  std::thread approver([&] {
    const int fd = send_only(harness.socket_path(), frame_of(Request::Approve{ticket, std::nullopt}));
    sent = true;
    approval = read_to_end(fd);
    approved = true;
  });
  while (!sent) std::this_thread::yield();
  const auto desktop = desktop_of(other);
  auto status = harness.ask_as(desktop, Request::Status{});
  auto listed = harness.ask_as(desktop, Request::List{});
  const bool answered_first = !approved;
  approver.join();

  EXPECT_TRUE(status && std::holds_alternative<Response::Ready>(status->value)) << error_text(status);
  EXPECT_TRUE(listed && std::holds_alternative<Response::Profiles>(listed->value)) << error_text(listed);
  EXPECT_TRUE(answered_first) << "status and list waited for the approval";
  auto answer = single_response(approval);
  EXPECT_TRUE(answer && std::holds_alternative<Response::Complete>(answer->value)) << error_text(answer);
}

}  // namespace
}  // namespace handler_test
