// The work of an approval done outside the store lock: the records opened
// and the keys decoded once, then handed to the approval.

#include "store/approval_steps.h"

#include <utility>

#include "store/limits.h"
#include "store/outside_checks.h"

namespace store {
namespace {

// The secrets an approval of `pending` would check as a private key, if
// any, given the session's stored record.
std::optional<protocol::Secrets> approval_key(const PendingChange &pending,
                                              const std::optional<LoadedRecord> &loaded,
                                              const std::optional<protocol::Secrets> &sent) {
  const auto *configure = std::get_if<protocol::Change::Configure>(&pending.change.value);
  if (configure == nullptr && !loaded) return std::nullopt;
  const bool key_login =
      configure != nullptr ? configure->target.privateKey : loaded->profile.target.privateKey;
  if (!key_login) return std::nullopt;
  std::optional<protocol::Secrets> candidate = pending.is_import() ? pending.secrets : sent;
  const bool replace_secret = configure != nullptr && configure->replace_secret;
  return resolve_approval_secrets(std::move(candidate), replace_secret, loaded, key_login);
}

void add_verdict(KeyVerdicts &verdicts, std::optional<protocol::Secrets> key) {
  if (!key || !check_secret_sizes(*key)) return;
  const bool decodes = private_key_decodes(*key);
  verdicts.add(std::move(*key), decodes);
}

}  // namespace

void KeyVerdicts::add(protocol::Secrets secrets, bool decodes) {
  checked_.emplace_back(std::move(secrets), decodes);
}

std::optional<bool> KeyVerdicts::find(const protocol::Secrets &secrets) const {
  for (const auto &[checked, decodes] : checked_)
    if (checked == secrets) return decodes;
  return std::nullopt;
}

void OpenedApproval::add(std::string owner, SealedRecord row, common::Result<LoadedRecord> opened) {
  records_.push_back(Entry{std::move(owner), std::move(row), std::move(opened)});
}

std::optional<common::Result<LoadedRecord>> OpenedApproval::take(std::string_view owner,
                                                                 const SealedRecord &row) {
  for (Entry &entry : records_) {
    if (!entry.opened || entry.owner != owner || entry.row.id != row.id ||
        entry.row.revision != row.revision || entry.row.sealed != row.sealed)
      continue;
    return std::exchange(entry.opened, std::nullopt);
  }
  return std::nullopt;
}

OpenedApproval open_approval(ApprovalRows rows) {
  OpenedApproval opened;
  for (auto &member : rows.members) {
    // A row that could not be read is read again under the lock; no key
    // could be found for it here, nor under the lock before.
    if (!member.row) continue;
    const std::string &owner = member.change.owner;
    if (!*member.row) {
      add_verdict(opened.verdicts, approval_key(member.change, std::nullopt, rows.sent));
      continue;
    }
    SealedRecord &row = **member.row;
    auto record = open_sealed_record(*rows.protector, owner, row.view());
    if (!record) {
      opened.add(owner, std::move(row), std::move(record).take_error());
      continue;
    }
    std::optional<LoadedRecord> loaded(std::move(*record));
    add_verdict(opened.verdicts, approval_key(member.change, loaded, rows.sent));
    opened.add(owner, std::move(row), std::move(*loaded));
  }
  return opened;
}

}  // namespace store
