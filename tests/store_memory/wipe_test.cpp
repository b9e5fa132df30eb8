// No plaintext secret survives in memory that the store frees. This binary
// replaces the global allocator: every block is scanned for the marker
// secrets just before it goes back to the heap.

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/json.h"
#include "store/credential_store.h"
#include "store/dpapi_protector.h"
#include "store/record.h"
#include "support/store_fixtures.h"
#include "support/system_root.h"
#include "support/test_users.h"

namespace {

constexpr char kPasswordMarker[] = "Pw-7f3c9e1d-marker";
constexpr char kKeyMarker[] = "Key-2b8a6d4f-marker";

std::atomic<bool> watching{false};
std::atomic<int> leaks{0};

struct alignas(std::max_align_t) Header {
  std::size_t size;
};

bool holds(const void *block, std::size_t size, const char *marker) {
  return ::memmem(block, size, marker, std::strlen(marker)) != nullptr;
}

}  // namespace

void *operator new(std::size_t size) {
  auto *header = static_cast<Header *>(std::malloc(sizeof(Header) + size));
  if (header == nullptr) throw std::bad_alloc();
  header->size = size;
  return header + 1;
}

void operator delete(void *block) noexcept {
  if (block == nullptr) return;
  auto *header = static_cast<Header *>(block) - 1;
  if (watching && (holds(block, header->size, kPasswordMarker) || holds(block, header->size, kKeyMarker)))
    ++leaks;
  std::free(header);
}

void operator delete(void *block, std::size_t) noexcept { operator delete(block); }

namespace store {
namespace {

using test_support::sample_target;

// Built without any std::string, whose unwiped heap copy would be a leak of
// the test's own making.
// The key text is long, as real keys are: a reader whose buffer grows while
// it reads would free blocks holding the marker at its start.
protocol::Secrets marked_secrets() {
  common::SecretString key(kKeyMarker);
  for (int i = 0; i < 64; ++i) key.append("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  return protocol::Secrets(common::SecretString(kPasswordMarker), std::move(key));
}

class Watch {
 public:
  Watch() {
    leaks = 0;
    watching = true;
  }
  ~Watch() { watching = false; }
};

void run_store_operations(std::unique_ptr<CredentialProtector> protector) {
  test_support::ScratchDirectory dir;
  const std::string owner = "S-1-5-21-1-2-3-1001";
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto opened = CredentialStore::open(dir.file("c.db"), std::move(protector));
  ASSERT_TRUE(opened);
  CredentialStore store = std::move(*opened);
  int leaked_at_stage = 0, leaked_at_approve = 0, leaked_at_load = 0, leaked_at_list = 0,
      leaked_at_cleanup = 0, leaked_at_failed_stage = 0, leaked_at_cancel = 0;
  {
    Watch watch;
    auto ticket =
        store.stage(owner, protocol::Change::Configure{sample_target(id, true), true}, marked_secrets(), "");
    ASSERT_TRUE(ticket);
    leaked_at_stage = leaks.exchange(0);
    ASSERT_TRUE(store.record_probed_fingerprint(*ticket, "ssh-ed25519 AAAA"));
    (void)store.approve(*ticket, true, std::nullopt);  // the key check may refuse the marker key
    leaked_at_approve = leaks.exchange(0);
  }
  // Store one directly so load, list and clean-up have a record to read.
  {
    Watch watch;
    ASSERT_TRUE(
        store.save_record(owner, protocol::Profile{sample_target(id, true), 5, "k", true}, marked_secrets()));
    {
      auto loaded = store.load_record(owner, id);
      ASSERT_TRUE(loaded && *loaded);
      EXPECT_EQ((*loaded)->secrets.password, kPasswordMarker);
    }
    leaked_at_load = leaks.exchange(0);
    {
      // As the list request opens them: read under the store, opened outside it.
      auto rows = store.read_listing(owner);
      ASSERT_TRUE(rows);
      auto listed = test_support::list_as_service(store.protector(), owner, std::move(*rows));
      ASSERT_TRUE(listed);
      ASSERT_EQ(listed->size(), 1u);
    }
    leaked_at_list = leaks.exchange(0);
    ASSERT_TRUE(store.complete_cleanup(owner, id, 5));
    leaked_at_cleanup = leaks.exchange(0);
    // A staging that fails late (re-import) releases the secrets it was given.
    EXPECT_FALSE(
        store.stage(owner, protocol::Change::Configure{sample_target(id), true}, marked_secrets(), ""));
    leaked_at_failed_stage = leaks.exchange(0);
    // A staged import that its owner cancels goes with its secrets wiped.
    const std::string other = "1f8fad5b-d9cb-469f-a165-70867728950e";
    auto ticket =
        store.stage(owner, protocol::Change::Configure{sample_target(other), true}, marked_secrets(), "");
    ASSERT_TRUE(ticket);
    store.cancel(owner, *ticket);
    leaked_at_cancel = leaks.exchange(0);
  }
  EXPECT_EQ(leaked_at_stage, 0);
  EXPECT_EQ(leaked_at_approve, 0);
  EXPECT_EQ(leaked_at_load, 0);
  EXPECT_EQ(leaked_at_list, 0);
  EXPECT_EQ(leaked_at_cleanup, 0);
  EXPECT_EQ(leaked_at_failed_stage, 0);
  EXPECT_EQ(leaked_at_cancel, 0);
}

TEST(Wiping, NoSecretLeftInFreedMemory) {
  run_store_operations(std::make_unique<test_support::MarkerProtector>());
}

// The same with the machine-key sealing, whose buffers hold every plaintext.
TEST(Wiping, NoSecretLeftInFreedMemoryWithMachineSealing) {
  test_support::TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  platform::MachineKeyLocation location;
  location.group = test_support::private_group_name("vkt-wp-");
  run_store_operations(std::make_unique<DpapiProtector>(location));
  test_support::remove_private_group(location.group);
}

// The scanner itself must see a secret freed without wiping.
TEST(Wiping, ScannerSeesAnUnwipedCopy) {
  Watch watch;
  { std::vector<char> copy(std::begin(kPasswordMarker), std::end(kPasswordMarker)); }
  EXPECT_EQ(leaks.load(), 1);
}

// A record read that fails after its secrets were read wipes them, whatever
// the fault and wherever the secrets stand: in the record, in a value that
// is skipped, or in a text cut short by a fault. The tree of a pipe message
// does the same with the same texts.
TEST(Wiping, FailedRecordReadWipesItsSecrets) {
  struct Case {
    std::string_view before, between, after;
  };
  const std::string_view secrets = R"({"owner":"o","secrets":{"password":")";
  for (const Case &c : {
           Case{secrets, R"(","privateKey":")", R"("},"secrets":1,"profile":{}})"},
           Case{secrets, R"(","privateKey":")", R"(","x":1},"profile":{}})"},
           Case{secrets, R"(","privateKey":")", R"("},"profile":{}} x)"},
           Case{secrets, R"(","privateKey":")", R"(\q"}})"},
           Case{R"({"owner":"o","x":[")", R"(",")", R"("],"profile":{}})"},
           Case{R"({"owner":"o","secrets":[")", R"(",")", R"(",1]})"},
           Case{R"({"owner":1,"secrets":[")", R"(",")", R"("],"profile":{}})"},
       }) {
    common::SecretBuffer plaintext;
    for (std::string_view part :
         {c.before, std::string_view(kPasswordMarker), c.between, std::string_view(kKeyMarker), c.after})
      plaintext.insert(plaintext.end(), part.begin(), part.end());
    const std::string_view text(reinterpret_cast<const char *>(plaintext.data()), plaintext.size());
    Watch watch;
    EXPECT_FALSE(Record::deserialize(plaintext)) << text;
    EXPECT_EQ(leaks.exchange(0), 0) << text;
    (void)common::json::parse(text);
    EXPECT_EQ(leaks.exchange(0), 0) << "tree: " << text;
  }
}

}  // namespace
}  // namespace store
