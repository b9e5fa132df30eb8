#pragma once
// The open credential store: one SQLite connection, the sealing object, and
// the staged changes and batches that live only in memory. Every operation
// runs under the lock of SharedStore.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "protocol/records.h"
#include "store/clock.h"
#include "store/credential_protector.h"
#include "store/database.h"

namespace store {

inline constexpr std::string_view kTicketExpired = "确认请求已失效，请重新操作";
inline constexpr std::string_view kSessionMissing = "会话不存在";
inline constexpr std::string_view kRecordDamaged = "服务凭据记录损坏";
inline constexpr std::string_view kBindingMismatch = "服务凭据绑定校验失败";
inline constexpr std::string_view kCannotEncode = "无法编码凭据";
inline constexpr std::string_view kSealCheckFailed = "凭据加密校验失败";
inline constexpr std::string_view kListedRecordMissing = "服务凭据缺失";

// One staged change, kept under its ticket until it is approved, cancelled
// or pruned after it expired.
struct PendingChange {
  std::string proxy;  // verbatim; empty for a direct connection
  std::string owner;
  std::optional<std::string> probed_host_key;  // OpenSSH public-key text
  std::optional<protocol::Secrets> secrets;    // present for an import only
  protocol::Change change;
  Clock::time_point staged_at{};
  std::uint64_t staged_revision = 0;

  bool is_import() const { return secrets.has_value(); }
  // The target's id of a configure change, the id of a delete or trust.
  const std::string &session_id() const;
};

// The member tickets of a batch, in the order they were listed.
struct PendingBatch {
  std::vector<std::string> tickets;
};

// A loaded record without its owner, which the load has verified.
struct LoadedRecord {
  protocol::Profile profile;
  protocol::Secrets secrets;
};

// One live row of a listing as read under the lock, opened outside it: the
// row as the query gives it, so that the listing is not copied again while
// the lock is held.
using SealedRecord = ListedRow;

// A stored row opened with the store's protector: unsealed, read and
// checked against owner, id and revision. Needs no lock, so records are
// unsealed without holding it.
common::Result<LoadedRecord> open_sealed_record(CredentialProtector &protector, std::string_view owner,
                                                const ListedRowView &row);
// One row of a listing, opened the same way; only its profile is kept.
common::Result<protocol::Profile> open_listed_row(CredentialProtector &protector, std::string_view owner,
                                                  const ListedRowView &row);

// The halves of an approval that run without the lock (approval_steps.h).
struct ApprovalRows;
class OpenedApproval;

class CredentialStore {
 public:
  // Opens (or creates) the database, brings a version 0 file to version 1
  // and refuses a newer one. The protector is owned from here on.
  static common::Result<CredentialStore> open(std::string_view path,
                                              std::unique_ptr<CredentialProtector> protector,
                                              std::shared_ptr<const Clock> clock = steady_clock());

  CredentialStore(CredentialStore &&) noexcept = default;
  CredentialStore &operator=(CredentialStore &&) noexcept = default;
  ~CredentialStore();

  // Records: absent for no row or a tombstone.
  common::Result<std::optional<LoadedRecord>> load_record(std::string_view owner, std::string_view id);
  common::Status save_record(std::string_view owner, protocol::Profile profile, protocol::Secrets secrets);
  // 0 when the session never existed; a tombstone keeps its revision.
  common::Result<std::uint64_t> current_revision(std::string_view owner, std::string_view id);
  // The half of a listing that needs the lock: the owner's live rows as
  // stored, in storage order, to be put in id order and opened outside it.
  common::Result<ListedRows> read_listing(std::string_view owner);
  // Stateless sealing, shared with whoever opens a listing outside the lock.
  std::shared_ptr<CredentialProtector> protector() const { return protector_; }

  // Staging and the look-ups of a review.
  common::Result<std::string> stage(std::string_view owner, protocol::Change change,
                                    std::optional<protocol::Secrets> secrets, std::string proxy);
  common::Result<const PendingChange *> find_pending(std::string_view ticket) const;
  std::vector<std::string> review_tickets(std::string_view ticket) const;
  common::Result<protocol::Target> pending_target(std::string_view ticket);
  common::Status record_probed_fingerprint(std::string_view ticket, std::string host_key);

  // Batches, approval, cancel and clean-up.
  common::Result<std::string> stage_batch(std::string_view owner, const std::vector<std::string> &tickets);
  // `opened`, when given, holds the records of this approval opened and
  // its keys decoded outside the lock: a record is taken from it while its
  // row is still the one it was opened from, and it answers every key check
  // (a key it does not know means the change moved since). Without it the
  // records are opened and the keys decoded here.
  common::Status approve(std::string_view ticket, bool admin, std::optional<protocol::Secrets> secrets,
                         OpenedApproval *opened = nullptr);
  // The pending changes and stored rows that approve() of the same
  // arguments would open now, to be opened without the lock; none for a
  // caller who is not elevated, nor for a batch sent with secrets. Changes
  // nothing.
  ApprovalRows approval_rows(std::string_view ticket, bool admin,
                             const std::optional<protocol::Secrets> &sent);
  void cancel(std::string_view owner, std::string_view ticket);
  common::Status complete_cleanup(std::string_view owner, std::string_view id, std::uint64_t revision);

  // True once a transaction could not be ended: the connection must not be
  // used again, and the shared lock is marked broken.
  bool connection_unsound() const { return unsound_; }

  const std::map<std::string, PendingChange, std::less<>> &pending_changes() const {
    return pending_changes_;
  }
  const std::map<std::string, PendingBatch, std::less<>> &batches() const { return batches_; }
  Connection &connection() { return connection_; }

 private:
  CredentialStore(Connection connection, std::unique_ptr<CredentialProtector> protector,
                  std::shared_ptr<const Clock> clock);

  bool expired(const PendingChange &change) const;
  void prune_expired();
  std::string unused_ticket() const;
  common::Status approve_batch(const std::vector<std::string> &members, OpenedApproval *opened);
  common::Status approve_single(std::string_view ticket, std::optional<protocol::Secrets> secrets,
                                OpenedApproval *opened);
  // The session's live row: none for no row or a tombstone.
  common::Result<std::optional<SealedRecord>> read_row(std::string_view owner, std::string_view id);
  // load_record, taking the record from `opened` when it opened this very row.
  common::Result<std::optional<LoadedRecord>> load_opened(std::string_view owner, std::string_view id,
                                                          OpenedApproval *opened);
  // Ends a failed transaction; marks the connection unsound when it stays open.
  bool roll_back();

  std::map<std::string, PendingChange, std::less<>> pending_changes_;
  std::map<std::string, PendingBatch, std::less<>> batches_;
  std::shared_ptr<CredentialProtector> protector_;
  Connection connection_;
  std::shared_ptr<const Clock> clock_;
  bool unsound_ = false;
};

// The secrets an approval stores: the candidate when there is one; else,
// unless new secret material was asked for, the stored ones when the
// authentication kind stays the same; else none.
std::optional<protocol::Secrets> resolve_approval_secrets(std::optional<protocol::Secrets> candidate,
                                                          bool replace_secret,
                                                          const std::optional<LoadedRecord> &loaded,
                                                          bool new_key_flag);

// Opens the database file with the store's settings and applies the schema
// version rule; shared by the store and the backup.
common::Result<Connection> open_database(std::string_view path);

}  // namespace store
