// Staging: every change waits in memory under a random ticket until an
// administrator approves it within its lifetime.

#include <algorithm>
#include <utility>

#include "common/uuid.h"
#include "store/credential_store.h"
#include "store/limits.h"
#include "store/outside_checks.h"

namespace store {
namespace {

constexpr std::string_view kTooManyPending = "待确认操作过多，请稍后重试";
constexpr std::string_view kNoReimport = "已迁移会话禁止重新导入旧副本";
constexpr std::string_view kNotHeld = "会话尚未托管，请先迁移";

common::Error text(std::string_view message) { return common::fail(std::string(message)); }

}  // namespace

// The comparison includes equality, so a change is expired from the moment its age reaches
// PENDING_LIFETIME.
bool CredentialStore::expired(const PendingChange &change) const {
  return clock_->now() - change.staged_at >= PENDING_LIFETIME;
}

// Changes go first, so that a batch which just lost a member is dropped in the same call. One
// missing ticket is enough to drop the batch, while its remaining changes stay in
// pending_changes_.
void CredentialStore::prune_expired() {
  std::erase_if(pending_changes_, [&](const auto &entry) { return expired(entry.second); });
  std::erase_if(batches_, [&](const auto &entry) {
    const auto &tickets = entry.second.tickets;
    return std::any_of(tickets.begin(), tickets.end(),
                       [&](const std::string &ticket) { return !pending_changes_.contains(ticket); });
  });
}

// Both maps are checked because changes and batches share one ticket space: review_tickets looks
// among the batches first, so a change under a batch's ticket would be hidden behind it.
std::string CredentialStore::unused_ticket() const {
  // 122 random bits make a collision all but impossible; a loop makes it harmless.
  for (;;) {
    std::string ticket = common::new_ticket();
    if (!pending_changes_.contains(ticket) && !batches_.contains(ticket)) return ticket;
  }
}

// The insertion comes last, so a refused change leaves no entry behind. Pruning precedes the
// counting, otherwise expired changes would still use up the limits.
common::Result<std::string> CredentialStore::stage(std::string_view owner, protocol::Change change,
                                                   std::optional<protocol::Secrets> secrets,
                                                   std::string proxy) {
  VARKO_TRY(check_proxy_address(proxy));
  prune_expired();
  if (pending_changes_.size() >= MAX_PENDING_CHANGES) return text(kTooManyPending);
  // One pass over the pending changes (at most MAX_PENDING_CHANGES) gives
  // every count the shares need.
  std::size_t owned = 0, imports = 0, own_imports = 0;
  // The loop's change hides the parameter of the same name. Imports count towards the owner's
  // total as well as towards the import limits.
  for (const auto &[ticket, change] : pending_changes_) {
    const bool mine = change.owner == owner;
    owned += mine;
    if (change.is_import()) {
      ++imports;
      own_imports += mine;
    }
  }
  if (owned >= MAX_PENDING_PER_OWNER) return text(kTooManyPending);
  const bool import = secrets.has_value();
  if (import && (imports >= MAX_PENDING_IMPORTS || own_imports >= MAX_PENDING_IMPORTS_PER_OWNER))
    return text(kTooManyPending);
  PendingChange pending{std::move(proxy),
                        std::string(owner),
                        std::nullopt,
                        std::move(secrets),
                        std::move(change),
                        clock_->now(),
                        0};
  const std::string &id = pending.session_id();
  if (!common::is_uuid(id)) return text(kInvalidSessionId);
  if (const auto *configure = std::get_if<protocol::Change::Configure>(&pending.change.value))
    VARKO_TRY(validate_target(configure->target));
  auto revision = current_revision(owner, id);
  if (!revision) return std::move(revision).take_error();
  if (import && *revision != 0) return text(kNoReimport);
  if (import) VARKO_TRY(check_secret_sizes(*pending.secrets));
  // A Trust change needs a stored record, so an empty load result is refused, with a text of its
  // own rather than the error of a failed load.
  if (std::holds_alternative<protocol::Change::Trust>(pending.change.value)) {
    auto loaded = load_record(owner, id);
    if (!loaded) return std::move(loaded).take_error();
    if (!*loaded) return text(kNotHeld);
  }
  // Replaces the 0 set at construction, so the change carries the revision its checks were made
  // against.
  pending.staged_revision = *revision;
  std::string ticket = unused_ticket();
  pending_changes_.emplace(ticket, std::move(pending));
  return ticket;
}

// Tests the lifetime itself, so an expired change still in the map is answered just like an
// unknown ticket. The pointer leads into pending_changes_ and is good only until that entry is
// erased.
common::Result<const PendingChange *> CredentialStore::find_pending(std::string_view ticket) const {
  const auto found = pending_changes_.find(ticket);
  if (found == pending_changes_.end() || expired(found->second)) return text(kTicketExpired);
  return &found->second;
}

// A ticket that names no batch comes back as a list of itself without a look at pending_changes_,
// so the result does not prove that the ticket exists or is still alive.
std::vector<std::string> CredentialStore::review_tickets(std::string_view ticket) const {
  if (const auto batch = batches_.find(ticket); batch != batches_.end()) return batch->second.tickets;
  return {std::string(ticket)};
}

// A Configure change brings its own target; for other kinds it comes from the stored session
// record, which must exist.
common::Result<protocol::Target> CredentialStore::pending_target(std::string_view ticket) {
  auto pending = find_pending(ticket);
  if (!pending) return std::move(pending).take_error();
  if (const auto *configure = std::get_if<protocol::Change::Configure>(&(*pending)->change.value))
    return configure->target;
  // Copies: the load below may not touch the map, but the entry is not ours.
  const std::string owner = (*pending)->owner;
  const std::string id = (*pending)->session_id();
  auto loaded = load_record(owner, id);
  if (!loaded) return std::move(loaded).take_error();
  if (!*loaded) return text(kSessionMissing);
  return std::move((*loaded)->profile.target);
}

// Once find_pending has accepted the ticket, the second find is sure to hit; it is needed because
// find_pending hands out a const entry. A later call replaces the host key of an earlier one.
common::Status CredentialStore::record_probed_fingerprint(std::string_view ticket, std::string host_key) {
  VARKO_TRY(find_pending(ticket));
  pending_changes_.find(ticket)->second.probed_host_key = std::move(host_key);
  return common::ok();
}

}  // namespace store
