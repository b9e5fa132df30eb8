/*
 * Gives each test a CredentialStore of its own on a scratch file, with a marker protector and a
 * clock the test drives. SetUp opens the store through reopen(), which a test may call again to
 * swap the protector while the file and the clock stay. An import runs through stage, probe and
 * approve in that order, with the ticket from staging naming the change in the later steps; a
 * delete goes from staging straight to approval. The short-hands that return nothing use ASSERT,
 * which leaves only the helper, so the calling test runs on after a failure.
 */
#pragma once
// A store on a scratch database with a driven clock, and short-hands for
// staging, approving and listing as most tests need.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "store/credential_store.h"
#include "support/store_fixtures.h"

namespace store::testing {

inline const std::string kAlice = "S-1-5-21-1-2-3-1001";
inline const std::string kBob = "S-1-5-21-1-2-3-1002";
inline const std::string kHostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIProbedKey";

// Session ids that sort as listed.
inline std::string session(int n) {
  // Eight hex digits and a tail of 28 characters make 36, plus the terminating NUL. Zero padding
  // keeps text order equal to number order: 10 gives 0000000a, after 00000009.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
  return text;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen(
      std::unique_ptr<CredentialProtector> protector = std::make_unique<test_support::MarkerProtector>()) {
    // The old store is destroyed first, so two stores never hold the file at once. If the open
    // then fails, store_ stays null.
    store_.reset();
    auto opened = CredentialStore::open(db, std::move(protector), clock);
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::make_unique<CredentialStore>(std::move(*opened));
  }

  // Needs a reopen() that succeeded. A reference taken earlier dangles after the next one.
  CredentialStore &store() { return *store_; }

  std::string stage_ok(const std::string &owner, protocol::Change change,
                       std::optional<protocol::Secrets> secrets = std::nullopt, std::string proxy = "") {
    auto ticket = store().stage(owner, std::move(change), std::move(secrets), std::move(proxy));
    EXPECT_TRUE(ticket) << ticket.error();
    // ASSERT cannot be used in a function that returns a value, so a failed stage is recorded and
    // an empty ticket returned.
    return ticket ? *ticket : std::string();
  }
  std::string stage_import(const std::string &owner, const std::string &id,
                           const std::string &password = "pw") {
    return stage_ok(owner, protocol::Change::Configure{test_support::sample_target(id), true},
                    test_support::sample_secrets(password));
  }
  void probe(const std::string &ticket, const std::string &key = kHostKey) {
    ASSERT_TRUE(store().record_probed_fingerprint(ticket, key));
  }
  // Imports a password session and approves it: revision 1.
  void import_session(const std::string &owner, const std::string &id, const std::string &password = "pw") {
    const auto ticket = stage_import(owner, id, password);
    probe(ticket);
    auto approved = store().approve(ticket, true, std::nullopt);
    ASSERT_TRUE(approved) << approved.error();
  }
  // The owner's sessions as the list request reads them: the rows taken
  // from the store, then opened outside it.
  common::Result<std::vector<protocol::Profile>> list_profiles(const std::string &owner) {
    auto rows = store().read_listing(owner);
    if (!rows) return std::move(rows).take_error();
    return test_support::list_as_service(store().protector(), owner, std::move(*rows));
  }
  void delete_session(const std::string &owner, const std::string &id) {
    auto approved = store().approve(stage_ok(owner, protocol::Change::Delete{id}), true, std::nullopt);
    ASSERT_TRUE(approved) << approved.error();
  }

  test_support::ScratchDirectory dir;
  std::string db = dir.file("credentials.v1.db");
  // Shared with every store that reopen() makes, so the time a test has set carries over.
  std::shared_ptr<test_support::DrivenClock> clock = std::make_shared<test_support::DrivenClock>();

 private:
  // Declared last and so destroyed first, before the clock and the scratch directory it works
  // with.
  std::unique_ptr<CredentialStore> store_;
};

}  // namespace store::testing
