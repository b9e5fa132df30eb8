#pragma once
// Fixtures for tests of the credential store: a clock the test moves by
// hand, a sealing object that needs no machine key, a scratch directory,
// and the sqlite3 command-line tool as an outside reader of the database.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/records.h"
#include "store/clock.h"
#include "store/credential_protector.h"
#include "store/credential_store.h"

namespace test_support {

class DrivenClock final : public store::Clock {
 public:
  time_point now() const override { return now_; }
  void advance(std::chrono::steady_clock::duration step) { now_ += step; }

 private:
  time_point now_{std::chrono::hours(1)};
};

// A reversible stand-in for machine sealing: a marker, then the bytes
// XOR-ed so that no plaintext stands in the file. Bytes without the marker
// fail like foreign blobs do.
class MarkerProtector final : public store::CredentialProtector {
 public:
  common::Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plaintext) override;
  common::Result<common::SecretBuffer> unseal(std::span<const std::uint8_t> sealed) override;

  // Makes the next unseal return a text that differs from what was sealed.
  bool corrupt_next_unseal = false;
};

// A directory under /tmp, removed with everything in it.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs the sqlite3 tool on a database with one SQL text and returns what it
// prints (list mode, '|' between columns).
std::string sqlite3_cli(const std::string &database, const std::string &sql);

// Changes one byte of the sealed blob stored for the session id, as a disk
// error would (the byte's bits are all inverted).
void damage_sealed_byte(const std::string &database, const std::string &id, std::size_t offset);

// A target that passes every staging rule.
protocol::Target sample_target(const std::string &id, bool private_key = false);
protocol::Secrets sample_secrets(const std::string &password, const std::string &key = "");

// The owner's rows listed as the service answers a list request (opened on
// the processor pool, within `max_body` bytes of reply), read back as the
// desktop reads the reply.
common::Result<std::vector<protocol::Profile>> list_as_service(
    std::shared_ptr<store::CredentialProtector> protector, const std::string &owner, store::ListedRows rows,
    std::size_t max_body = SIZE_MAX);

// Between a listing's rows and rows a test can change.
std::vector<store::SealedRecord> copy_rows(const store::ListedRows &listed);
store::ListedRows listing_of(const std::vector<store::SealedRecord> &rows);

}  // namespace test_support
