// An approval through a real pipe connection opens each stored record it
// needs once, and without the store lock: unsealing takes processor time
// that other callers of the store must not wait for. A record rewritten
// while it was being opened is read again, so the outcome is what the
// record says when the approval is applied.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "handler_harness.h"
#include "support/limits.h"
#include "support/store_fixtures.h"

namespace handler_test {
namespace {

using namespace std::chrono_literals;
using protocol::Request;
using protocol::Response;

constexpr char kSession[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr char kOther[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3302";
constexpr char kHostKey[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIProbedKey";

// Seals as MarkerProtector does and counts the openings of records that
// were stored before it was armed (the check a save makes on what it just
// sealed is not one); can hold the next opening until it is released.
class CountingProtector final : public store::CredentialProtector {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::vector<std::uint8_t>> sealed_since_armed;
    int openings = 0;
    bool hold_next = false, holding = false, released = false, gave_up = false;
  };

  explicit CountingProtector(std::shared_ptr<State> state) : state_(std::move(state)) {}

  common::Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plaintext) override {
    auto sealed = marker_.seal(plaintext);
    if (sealed) {
      std::lock_guard lock(state_->mutex);
      state_->sealed_since_armed.insert(*sealed);
    }
    return sealed;
  }

  common::Result<common::SecretBuffer> unseal(std::span<const std::uint8_t> sealed) override {
    std::unique_lock lock(state_->mutex);
    if (!state_->sealed_since_armed.contains(std::vector<std::uint8_t>(sealed.begin(), sealed.end()))) {
      ++state_->openings;
      if (state_->hold_next) {
        state_->hold_next = false;
        state_->holding = true;
        state_->changed.notify_all();
        // Bounded, so that an opening made under the store lock fails the
        // test instead of hanging it.
        state_->gave_up =
            !state_->changed.wait_for(lock, test_support::kPeerLimit, [&] { return state_->released; });
        state_->holding = false;
      }
    }
    lock.unlock();
    return marker_.unseal(sealed);
  }

 private:
  std::shared_ptr<State> state_;
  test_support::MarkerProtector marker_;
};

// Members are public: the case table arranges each case on the fixture.
class ApprovalUnseal : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(harness_.ok()); }

  // Stores a password session directly, as an approval would have.
  void store_session(const std::string &id, bool cleanup_pending) {
    auto locked = harness_.store().lock();
    ASSERT_TRUE(locked) << locked.error();
    ASSERT_TRUE((*locked)->save_record(
        harness_.self_sid(),
        protocol::Profile{test_support::sample_target(id), 4, "ssh-ed25519 AAAA", cleanup_pending},
        test_support::sample_secrets("stored password")));
  }

  // Stages a change as the owner and records the probe a review would have made.
  std::string stage(protocol::Change change) {
    auto staged = harness_.ask(Request::Stage{std::move(change), ""});
    EXPECT_TRUE(staged && std::holds_alternative<Response::Staged>(staged->value)) << error_text(staged);
    if (!staged || !std::holds_alternative<Response::Staged>(staged->value)) return "";
    const std::string ticket = std::get<Response::Staged>(staged->value).ticket;
    auto locked = harness_.store().lock();
    EXPECT_TRUE(locked && (*locked)->record_probed_fingerprint(ticket, kHostKey));
    return ticket;
  }

  std::string batch(const std::vector<std::string> &tickets) {
    auto staged = harness_.ask(Request::Batch{tickets});
    EXPECT_TRUE(staged && std::holds_alternative<Response::Staged>(staged->value)) << error_text(staged);
    return staged && std::holds_alternative<Response::Staged>(staged->value)
               ? std::get<Response::Staged>(staged->value).ticket
               : "";
  }

  void arm(bool hold) {
    std::lock_guard lock(state_->mutex);
    state_->sealed_since_armed.clear();
    state_->openings = 0;
    state_->hold_next = hold;
  }
  int openings() {
    std::lock_guard lock(state_->mutex);
    return state_->openings;
  }

  // Approves `ticket` while the first opening of a stored record is held,
  // and runs `while_held` meanwhile with the store lock taken. Whether the
  // lock could be taken while the opening waited.
  bool approve_holding_the_opening(const std::string &ticket,
                                   const std::function<void(store::CredentialStore &)> &while_held) {
    arm(true);
    std::optional<Response> answer;
    std::thread approver([&] { answer = harness_.ask(Request::Approve{ticket, std::nullopt}); });
    {
      std::unique_lock lock(state_->mutex);
      EXPECT_TRUE(state_->changed.wait_for(lock, test_support::kPeerLimit, [&] { return state_->holding; }))
          << "no stored record was opened";
    }
    bool taken_while_held = false;
    {
      auto locked = harness_.store().lock();  // waits for the approval if it opens under the lock
      EXPECT_TRUE(locked) << locked.error();
      {
        std::lock_guard lock(state_->mutex);
        taken_while_held = state_->holding;
      }
      // The opening stays held until it is released below.
      if (locked && taken_while_held) while_held(**locked);
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
      state_->changed.notify_all();
    }
    approver.join();
    EXPECT_TRUE(answer && std::holds_alternative<Response::Complete>(answer->value)) << error_text(answer);
    return taken_while_held;
  }

  std::optional<store::LoadedRecord> stored(const std::string &id) {
    auto locked = harness_.store().lock();
    EXPECT_TRUE(locked);
    auto loaded = (*locked)->load_record(harness_.self_sid(), id);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(*loaded) : std::nullopt;
  }

  std::shared_ptr<CountingProtector::State> state_ = std::make_shared<CountingProtector::State>();
  HandlerHarness harness_{test_limits(), std::make_unique<CountingProtector>(state_)};
};

TEST_F(ApprovalUnseal, EachStoredRecordIsOpenedOnceAndOutsideTheStoreLock) {
  store_session(kSession, false);
  const std::string ticket =
      stage(protocol::ConfigureChange{test_support::sample_target(kSession), /*replace_secret=*/false});
  ASSERT_FALSE(ticket.empty());

  EXPECT_TRUE(approve_holding_the_opening(ticket, [](store::CredentialStore &) {}))
      << "the record was opened under the store lock";
  EXPECT_FALSE(state_->gave_up);
  EXPECT_EQ(openings(), 1);

  // The outcome is the approval's as ever: the stored password kept, the
  // probed key and the next revision written.
  auto after = stored(kSession);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->profile.revision, 5u);
  EXPECT_EQ(after->profile.hostKey, kHostKey);
  EXPECT_EQ(after->secrets.password, "stored password");
}

TEST_F(ApprovalUnseal, OpeningsPerKindOfChange) {
  struct Case {
    const char *name;
    std::function<std::string(ApprovalUnseal &)> stage;  // the ticket to approve
    int openings;
  };
  const std::vector<Case> cases = {
      {"trust", [](ApprovalUnseal &t) { return t.stage(protocol::TrustChange{kSession}); }, 1},
      {"configure with new secrets",
       [](ApprovalUnseal &t) {
         return t.stage(protocol::ConfigureChange{test_support::sample_target(kSession), true});
       },
       1},
      // A delete writes its tombstone without opening the record.
      {"batch of two deletes",
       [](ApprovalUnseal &t) {
         return t.batch({t.stage(protocol::DeleteChange{kSession}), t.stage(protocol::DeleteChange{kOther})});
       },
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    store_session(kSession, false);
    store_session(kOther, false);
    const std::string ticket = c.stage(*this);
    ASSERT_FALSE(ticket.empty());
    arm(false);
    const bool configure = std::string(c.name).starts_with("configure");
    auto answer = harness_.ask(Request::Approve{
        ticket, configure ? std::optional(test_support::sample_secrets("new")) : std::nullopt});
    ASSERT_TRUE(answer && std::holds_alternative<Response::Complete>(answer->value)) << error_text(answer);
    EXPECT_EQ(openings(), c.openings);
  }
}

// The record is cleaned up (rewritten with the same revision) while the
// approval has it open: the approval reads it again and keeps what it says
// now, as if nothing had been opened before.
TEST_F(ApprovalUnseal, ARecordRewrittenWhileOpenIsReadAgain) {
  store_session(kSession, true);
  const std::string ticket =
      stage(protocol::ConfigureChange{test_support::sample_target(kSession), /*replace_secret=*/false});
  ASSERT_FALSE(ticket.empty());

  bool cleaned = false;
  ASSERT_TRUE(approve_holding_the_opening(ticket, [&](store::CredentialStore &store) {
    cleaned = store.complete_cleanup(harness_.self_sid(), kSession, 4).has_value();
  }));
  ASSERT_TRUE(cleaned);
  auto after = stored(kSession);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->profile.revision, 5u);
  EXPECT_FALSE(after->profile.cleanupPending);
  EXPECT_EQ(after->secrets.password, "stored password");
}

}  // namespace
}  // namespace handler_test
