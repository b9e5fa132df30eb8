// Figures for the credential store: listing a user's sessions (1, 100 and
// 10,000 of them) into the reply that carries them, and approving a batch of one
// account's whole share of pending changes (100 deletes) in one
// transaction. Each figure is microseconds per operation on a scratch
// database in /tmp.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "protocol/envelope.h"
#include "service/shared_listing.h"
#include "store/credential_store.h"
#include "store/limits.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sealing stand-in: a copy. The figures measure the store itself; the
// machine-key sealing has a benchmark of its own.
class CopyProtector final : public store::CredentialProtector {
 public:
  common::Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plaintext) override {
    return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
  }
  common::Result<common::SecretBuffer> unseal(std::span<const std::uint8_t> sealed) override {
    return common::SecretBuffer(sealed.begin(), sealed.end());
  }
};

const std::string kOwner = "S-1-5-21-1-2-3-1001";

// Distinct ids in an order unrelated to the order they are stored in, as
// with the random ids sessions really have (a multiplication by an odd
// number is a permutation of the 32-bit values).
std::string session(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000",
                static_cast<unsigned>(n) * 2654435761u);
  return text;
}

void die(const std::string &what) {
  std::fprintf(stderr, "bench_store: %s\n", what.c_str());
  std::exit(1);
}

store::CredentialStore open_store(const std::string &path) {
  auto opened = store::CredentialStore::open(path, std::make_unique<CopyProtector>());
  if (!opened) die(opened.error());
  return std::move(*opened);
}

void fill(store::CredentialStore &store, int count) {
  if (!store.connection().execute_batch("BEGIN")) die("begin");
  for (int i = 0; i < count; ++i) {
    protocol::Profile profile{protocol::Target{session(i), "ssh.example.test", 22, "deploy", false}, 1,
                              "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBenchmarkKey", false};
    auto saved =
        store.save_record(kOwner, std::move(profile),
                          protocol::Secrets(common::SecretString("password"), common::SecretString()));
    if (!saved) die(saved.error());
  }
  if (!store.connection().execute_batch("COMMIT")) die("commit");
}

// A listing as the list request makes it: the rows read under the store,
// then opened outside it and written into the reply as they are opened.
common::Result<std::size_t> list_reply(store::CredentialStore &store) {
  auto rows = store.read_listing(kOwner);
  if (!rows) return std::move(rows).take_error();
  auto listed =
      service::write_listing_shared(store.protector(), kOwner, std::move(*rows), SIZE_MAX, "too large");
  if (!listed) return std::move(listed).take_error();
  std::size_t size = 0;
  for (const auto &piece : listed->pieces) size += piece.size();
  return size;
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void bench_listing(const std::string &dir, int sessions) {
  auto store = open_store(dir + "/list-" + std::to_string(sessions) + ".db");
  fill(store, sessions);
  const int rounds = sessions >= 10000 ? 5 : sessions >= 100 ? 200 : 5000;
  const auto start = Clock::now();
  std::size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto listed = list_reply(store);
    if (!listed) die(listed.error());
    bytes = *listed;
  }
  const double per_listing = micros_since(start) / rounds;
  std::printf("list reply %6d sessions: %12.1f us per listing, %8.2f us per session (%zu bytes)\n", sessions,
              per_listing, per_listing / sessions, bytes);
}

void bench_batch(const std::string &dir) {
  auto store = open_store(dir + "/batch.db");
  constexpr int kMembers = static_cast<int>(store::MAX_PENDING_PER_OWNER);
  fill(store, kMembers);
  std::vector<std::string> tickets;
  for (int i = 0; i < kMembers; ++i) {
    auto ticket = store.stage(kOwner, protocol::Change::Delete{session(i)}, std::nullopt, "");
    if (!ticket) die(ticket.error());
    tickets.push_back(*ticket);
  }
  auto batch = store.stage_batch(kOwner, tickets);
  if (!batch) die(batch.error());
  const auto start = Clock::now();
  auto approved = store.approve(*batch, true, std::nullopt);
  const double total = micros_since(start);
  if (!approved) die(approved.error());
  std::printf("approve batch of %d deletes: %12.1f us in all, %8.2f us per member\n", kMembers, total,
              total / kMembers);
}

}  // namespace

int main() {
  std::string dir = "/tmp/varko-bench-store-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp");
  for (int sessions : {1, 100, 10000}) bench_listing(dir, sessions);
  bench_batch(dir);
  std::filesystem::remove_all(dir);
  return 0;
}
