#include "service/shared_listing.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "common/work_pool.h"

namespace service {

namespace {

// Below this many rows a helper costs more than it saves.
constexpr std::size_t kHelpFrom = 64;

struct SharedRows {
  std::shared_ptr<store::CredentialProtector> protector;
  std::string owner;
  std::vector<store::SealedRecord> rows;
  std::vector<std::optional<common::Result<protocol::Profile>>> opened;
  std::atomic<std::size_t> next{0};
  std::size_t budget = 0;
  // What the profiles opened so far need at least, written.
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> too_large{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t finished = 0;  // under `mutex`
};

// Opens rows until none is left; each thread takes the next untaken one,
// so a thread that starts late finds less, or nothing, to do.
void take_rows(SharedRows &shared) {
  std::size_t done = 0;
  for (std::size_t i; (i = shared.next.fetch_add(1)) < shared.rows.size(); ++done) {
    auto &opened = shared.opened[i];
    opened.emplace(store::open_listed_row(*shared.protector, shared.owner, shared.rows[i]));
    if (!*opened) continue;
    // Once the list cannot be answered, a row is still opened (a record
    // that does not open fails the listing with its own text, as always),
    // but its profile is not kept.
    if (!shared.too_large.load(std::memory_order_relaxed)) {
      // Each element after the first is preceded by a comma.
      const std::size_t size = (*opened)->serialized_size_at_least() + 1;
      if (shared.bytes.fetch_add(size, std::memory_order_relaxed) + size <= shared.budget) continue;
      shared.too_large.store(true, std::memory_order_relaxed);
    }
    **opened = protocol::Profile{};
  }
  if (done == 0) return;
  std::lock_guard lock(shared.mutex);
  shared.finished += done;
  shared.changed.notify_all();
}

}  // namespace

common::Result<std::vector<protocol::Profile>> open_listing_shared(
    std::shared_ptr<store::CredentialProtector> protector, std::string owner,
    std::vector<store::SealedRecord> rows, std::size_t byte_budget, std::string_view too_large) {
  auto shared = std::make_shared<SharedRows>();
  shared->budget = byte_budget;
  shared->protector = std::move(protector);
  shared->owner = std::move(owner);
  shared->rows = std::move(rows);
  shared->opened.resize(shared->rows.size());
  if (shared->rows.size() >= kHelpFrom) {
    boost::asio::post(common::work_pool(common::WorkPool::cpu), [shared] { take_rows(*shared); });
  }
  take_rows(*shared);
  {
    // Only rows the helper has already taken are waited for.
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->finished == shared->rows.size(); });
  }
  for (auto &opened : shared->opened) {
    if (!*opened) return std::move(*opened).take_error();
  }
  if (shared->too_large.load()) return common::fail(std::string(too_large));
  std::vector<protocol::Profile> profiles;
  profiles.reserve(shared->rows.size());
  for (auto &opened : shared->opened) profiles.push_back(std::move(**opened));
  return profiles;
}

}  // namespace service
