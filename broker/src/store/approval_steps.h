#pragma once
// The work of an approval that must not hold the store lock. Opening a
// stored record (unsealing it) and decoding a private key (with the key
// derivation an encrypted key asks for, seconds for a slow one) take
// processor time: an approval reads what it needs under the lock
// (CredentialStore::approval_rows), opens the records and decodes the keys
// without it (open_approval), and applies the change under the lock again
// (CredentialStore::approve), where a record opened here is used only while
// its row is still exactly the one it was opened from. Each record is
// unsealed once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "protocol/records.h"
#include "store/credential_store.h"

namespace store {

// What an approval needs of the store, read under the lock.
struct ApprovalRows {
  struct Member {
    PendingChange change;  // a copy of the pending change
    // The session's live row, none for no row or a tombstone, or the error
    // of a read that failed (the approval reads it again under the lock).
    common::Result<std::optional<SealedRecord>> row;
  };
  std::shared_ptr<CredentialProtector> protector;
  std::optional<protocol::Secrets> sent;  // sent with a single ticket
  std::vector<Member> members;            // the changes that store a record, in approval order
};

// Whether each private key an approval needs decodes with its passphrase.
class KeyVerdicts {
 public:
  void add(protocol::Secrets secrets, bool decodes);
  // Empty when this key text and passphrase were not checked.
  std::optional<bool> find(const protocol::Secrets &secrets) const;

 private:
  std::vector<std::pair<protocol::Secrets, bool>> checked_;
};

// The records of one approval opened outside the lock, and its key verdicts.
class OpenedApproval {
 public:
  KeyVerdicts verdicts;

  void add(std::string owner, SealedRecord row, common::Result<LoadedRecord> opened);
  // What was opened from exactly this row (the same owner, id, revision
  // and sealed bytes), once; none when the row has changed since.
  std::optional<common::Result<LoadedRecord>> take(std::string_view owner, const SealedRecord &row);

 private:
  struct Entry {
    std::string owner;
    SealedRecord row;
    std::optional<common::Result<LoadedRecord>> opened;  // empty once taken
  };
  std::vector<Entry> records_;
};

// Opens the rows with the store's protector and decodes the keys that the
// approval will check. Runs anywhere, without the lock.
OpenedApproval open_approval(ApprovalRows rows);

}  // namespace store
