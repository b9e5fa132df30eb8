// Approval, batches, cancel and clean-up: where staged changes become
// stored credentials.

#include <set>
#include <utility>

#include "store/approval_steps.h"
#include "store/credential_store.h"
#include "store/limits.h"
#include "store/outside_checks.h"

namespace store {
namespace {

// Turns staged changes into sealed rows or tombstones, one at a time or as a batch inside one
// transaction. approval_rows copies what an approval will need and changes nothing; those rows are
// opened elsewhere and come back as the OpenedApproval that approve passes down. A batch ticket
// goes through approve_batch, which runs approve_single for its members in order; other tickets go
// to approve_single directly. Both paths share pending_changes_, and the stored revision ties a
// change to the state it was staged against.
constexpr std::string_view kBatchSize = "一次最多确认 500 个删除请求或 32 个迁移请求";
constexpr std::string_view kBatchMixed = "批量请求必须属于同一用户，且只能包含不同会话的导入或删除";
constexpr std::string_view kAlreadyBatched = "请求已加入批量审批";
constexpr std::string_view kNeedsAdmin = "修改凭据需要管理员确认";
constexpr std::string_view kBatchNoSecrets = "批量审批不接受替换秘密";
constexpr std::string_view kBatchCommitFailed = "批量提交失败，已撤销变更";
constexpr std::string_view kSessionChanged = "会话已变化，请重新确认";
constexpr std::string_view kProbeFirst = "必须先核对目标主机指纹";
constexpr std::string_view kEnterSecrets = "请在安全窗口输入凭据";
constexpr std::string_view kBadKey = "私钥无效或口令错误";
constexpr std::string_view kBadPassword = "密码凭据无效";
constexpr std::string_view kCleanupStale = "会话版本已变化";

common::Error text(std::string_view message) { return common::fail(std::string(message)); }

bool is_delete(const protocol::Change &change) {
  return std::holds_alternative<protocol::Change::Delete>(change.value);
}

// Checks that the secrets fit the login kind. With verdicts the slow key decoding is only looked
// up, so a missing entry is an error and not a cue to decode while the caller holds the lock.
common::Status check_secret_kind(const protocol::Secrets &secrets, bool key_login,
                                 const KeyVerdicts *verdicts) {
  if (key_login) {
    if (verdicts == nullptr) {
      if (!private_key_decodes(secrets)) return text(kBadKey);
      return common::ok();
    }
    // The verdicts were made from this very change a moment ago; a key they
    // do not know can only come from a change that moved in between.
    const auto decodes = verdicts->find(secrets);
    if (!decodes) return text(kSessionChanged);
    if (!*decodes) return text(kBadKey);
  } else if (secrets.password.empty() || !secrets.privateKey.empty()) {
    return text(kBadPassword);
  }
  return common::ok();
}

}  // namespace

std::optional<protocol::Secrets> resolve_approval_secrets(std::optional<protocol::Secrets> candidate,
                                                          bool replace_secret,
                                                          const std::optional<LoadedRecord> &loaded,
                                                          bool new_key_flag) {
  if (candidate) return candidate;
  // Stored secrets are reused only while the login kind stays the same. For a stored password
  // login (false), a change that keeps the flag false gets the old password back; one that sets it
  // true gets none, and approve_single then asks for credentials.
  if (!replace_secret && loaded && loaded->profile.target.privateKey == new_key_flag) return loaded->secrets;
  return std::nullopt;
}

common::Result<std::string> CredentialStore::stage_batch(std::string_view owner,
                                                         const std::vector<std::string> &tickets) {
  if (tickets.empty() || tickets.size() > MAX_BATCH_TICKETS) return text(kBatchSize);
  std::set<std::string_view> batched;
  for (const auto &[batch_ticket, batch] : batches_)
    batched.insert(batch.tickets.begin(), batch.tickets.end());
  std::set<std::string_view> sessions;
  for (const auto &ticket : tickets) {
    auto found = find_pending(ticket);
    if (!found) return std::move(found).take_error();
    const PendingChange &pending = **found;
    if (pending.owner != owner) return text(kBatchMixed);
    // A session may occur once per batch, which also catches a ticket listed twice. A second
    // change would fail anyway, because the first raises the revision it was staged against.
    if (!sessions.insert(pending.session_id()).second) return text(kBatchMixed);
    if (!is_delete(pending.change) && !pending.is_import()) return text(kBatchMixed);
    if (batched.contains(ticket)) return text(kAlreadyBatched);
  }
  std::string batch_ticket = unused_ticket();
  batches_.emplace(batch_ticket, PendingBatch{tickets});
  return batch_ticket;
}

common::Status CredentialStore::approve(std::string_view ticket, bool admin,
                                        std::optional<protocol::Secrets> secrets, OpenedApproval *opened) {
  if (!admin) return text(kNeedsAdmin);
  if (auto batch = batches_.find(ticket); batch != batches_.end()) {
    // Taken out first: a batch is approved or cancelled at most once.
    PendingBatch members = std::move(batch->second);
    batches_.erase(batch);
    if (secrets) return text(kBatchNoSecrets);
    return approve_batch(members.tickets, opened);
  }
  return approve_single(ticket, std::move(secrets), opened);
}

ApprovalRows CredentialStore::approval_rows(std::string_view ticket, bool admin,
                                            const std::optional<protocol::Secrets> &sent) {
  ApprovalRows rows;
  rows.protector = protector_;
  if (!admin) return rows;
  std::vector<std::string> members{std::string(ticket)};
  if (auto batch = batches_.find(ticket); batch != batches_.end()) {
    if (sent) return rows;
    members = batch->second.tickets;
  }
  rows.sent = sent;
  for (const auto &member : members) {
    auto found = find_pending(member);
    if (!found) break;
    const PendingChange &pending = **found;
    // A delete opens no record: it only writes the tombstone.
    if (is_delete(pending.change)) continue;
    rows.members.push_back(ApprovalRows::Member{pending, read_row(pending.owner, pending.session_id())});
  }
  return rows;
}

common::Result<std::optional<LoadedRecord>> CredentialStore::load_opened(std::string_view owner,
                                                                         std::string_view id,
                                                                         OpenedApproval *opened) {
  // The row is read again even when `opened` holds its record: take compares against this fresh
  // row and gives nothing on a mismatch, and the record is then unsealed here. A failed opening is
  // handed over too and returned as the error without a second try.
  auto row = read_row(owner, id);
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<LoadedRecord>();
  std::optional<common::Result<LoadedRecord>> record;
  if (opened != nullptr) record = opened->take(owner, **row);
  if (!record) record.emplace(open_sealed_record(*protector_, owner, (*row)->view()));
  if (!*record) return std::move(*record).take_error();
  return std::optional<LoadedRecord>(std::move(**record));
}

// The return value and unsound_ answer different questions. SQLite can end a transaction by itself
// after an error, and a ROLLBACK then fails with none open: the caller gets false, yet the
// connection stays usable.
bool CredentialStore::roll_back() {
  const bool rolled_back = connection_.execute_batch(sql::kRollback).has_value();
  // A connection left inside the transaction would fold every later write
  // into it and lose them all when the service stops: never use it again.
  if (connection_.in_transaction()) unsound_ = true;
  return rolled_back;
}

// One transaction covers the members, so either all their rows are stored or none. Tickets live in
// memory outside it: a rollback does not bring them back, and a failed batch has to be staged
// again.
common::Status CredentialStore::approve_batch(const std::vector<std::string> &members,
                                              OpenedApproval *opened) {
  if (!connection_.execute_batch(sql::kBegin)) {
    if (connection_.in_transaction()) roll_back();
    return database_error();
  }
  for (const auto &member : members) {
    auto approved = approve_single(member, std::nullopt, opened);
    if (approved) continue;
    if (!roll_back()) return database_error();
    // approve_single has already extracted the members it got through; this drops the rest. With
    // A, B, C and a failure at B, A is gone by now and C, which was not reached, goes here.
    for (const auto &ticket : members) pending_changes_.erase(ticket);
    return approved;
  }
  if (!connection_.execute_batch(sql::kCommit)) {
    roll_back();
    return text(kBatchCommitFailed);
  }
  for (const auto &ticket : members) pending_changes_.erase(ticket);
  return common::ok();
}

common::Status CredentialStore::approve_single(std::string_view ticket, std::optional<protocol::Secrets> sent,
                                               OpenedApproval *opened) {
  {
    // find_pending gives a pointer into pending_changes_, so its use ends with this scope, before
    // the extraction. For a single approval, errors returned from here leave the ticket in place:
    // a missing fingerprint can be probed and the same ticket approved again.
    auto found = find_pending(ticket);
    if (!found) return std::move(found).take_error();
    const PendingChange &pending = **found;
    auto revision = current_revision(pending.owner, pending.session_id());
    if (!revision) return std::move(revision).take_error();
    // Two changes staged at revision 4 both expect 4; once the first is stored as 5, the second is
    // refused here instead of overwriting it.
    if (*revision != pending.staged_revision) return text(kSessionChanged);
    if (!is_delete(pending.change) && !pending.probed_host_key) return text(kProbeFirst);
  }
  // From here on the ticket is used up, whatever follows.
  PendingChange change = std::move(pending_changes_.extract(pending_changes_.find(ticket)).mapped());
  const std::string id = change.session_id();
  // A session that never existed has revision 0, so its first record becomes 1; a tombstone left
  // at 5 makes the next record 6.
  const std::uint64_t revision = change.staged_revision + 1;
  if (is_delete(change.change)) {
    // A record that no longer opens can still be deleted, or its owner could
    // never list, configure or delete anything again: only a row that
    // cannot be read stops it.
    auto row = read_row(change.owner, id);
    if (!row) return std::move(row).take_error();
    return write_tombstone_row(connection_, change.owner, id, revision);
  }
  auto loaded = load_opened(change.owner, id, opened);
  if (!loaded) return std::move(loaded).take_error();

  const auto *configure = std::get_if<protocol::Change::Configure>(&change.change.value);
  protocol::Target target;
  if (configure != nullptr) {
    target = configure->target;
  } else if (*loaded) {
    target = (*loaded)->profile.target;
  } else {
    return text(kSessionMissing);
  }
  const bool replace_secret = configure != nullptr && configure->replace_secret;
  const bool import = change.is_import();
  std::optional<protocol::Secrets> candidate = import ? std::move(change.secrets) : std::move(sent);
  auto secrets = resolve_approval_secrets(std::move(candidate), replace_secret, *loaded, target.privateKey);
  if (!secrets) return text(kEnterSecrets);
  // Sizes are checked first because add_verdict records no verdict for secrets that fail this
  // check: the other way round, they would be reported as a changed session.
  VARKO_TRY(check_secret_sizes(*secrets));
  VARKO_TRY(check_secret_kind(*secrets, target.privateKey, opened != nullptr ? &opened->verdicts : nullptr));
  // Set for an import or a first record and carried over from the old record, so a later change
  // cannot drop a pending clean-up; complete_cleanup clears it.
  const bool cleanup = import || !*loaded || (*loaded)->profile.cleanupPending;
  protocol::Profile profile{std::move(target), revision, std::move(*change.probed_host_key), cleanup};
  return save_record(change.owner, std::move(profile), std::move(*secrets));
}

void CredentialStore::cancel(std::string_view owner, std::string_view ticket) {
  const auto cancel_one = [&](std::string_view member) {
    const auto found = pending_changes_.find(member);
    if (found != pending_changes_.end() && found->second.owner == owner) pending_changes_.erase(found);
  };
  const auto batch = batches_.find(ticket);
  if (batch == batches_.end()) return cancel_one(ticket);
  for (const auto &member : batch->second.tickets) {
    // The batch is looked through before anything is erased: one pending member of another owner
    // leaves it untouched. Members that are no longer pending are ignored.
    const auto found = pending_changes_.find(member);
    if (found != pending_changes_.end() && found->second.owner != owner) return;
  }
  const PendingBatch members = std::move(batch->second);
  batches_.erase(batch);
  for (const auto &member : members.tickets) cancel_one(member);
}

common::Status CredentialStore::complete_cleanup(std::string_view owner, std::string_view id,
                                                 std::uint64_t revision) {
  auto loaded = load_record(owner, id);
  if (!loaded) return std::move(loaded).take_error();
  if (!*loaded) return text(kSessionMissing);
  // If the record moved from revision 4 to 5 since the caller read it, the flag stays, as it now
  // belongs to the newer record. On a match the record is sealed again under the same revision, so
  // changes staged against it still apply.
  if ((*loaded)->profile.revision != revision) return text(kCleanupStale);
  (*loaded)->profile.cleanupPending = false;
  return save_record(owner, std::move((*loaded)->profile), std::move((*loaded)->secrets));
}

}  // namespace store
