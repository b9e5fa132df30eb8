#include "platform/dpapi.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "store/dpapi_protector.h"
#include "support/run_program.h"
#include "support/system_root.h"
#include "support/test_users.h"

// This suite is linked with sodium_mprotect_readonly wrapped, so that a test
// can make protecting the held key fail.
std::atomic<bool> refuse_read_only{false};

extern "C" int __real_sodium_mprotect_readonly(void *memory);
extern "C" int __wrap_sodium_mprotect_readonly(void *memory) {
  if (refuse_read_only.load()) {
    errno = ENOMEM;
    return -1;
  }
  return __real_sodium_mprotect_readonly(memory);
}

namespace store {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Runs `body` in a forked child: a process holds one machine key for good,
// so each test that holds one does it there. The child's failures are
// printed as they happen; it ends with "exit 0" when none happened (or when
// `body` exits with 0 itself). A child still running after `limit` is
// killed and reported as "timed out".
std::string in_child(const std::function<void()> &body, std::chrono::milliseconds limit = 60s) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const std::optional<int> status = test_support::wait_for_child(pid, limit);
  if (!status) return "timed out";
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "exit " + std::to_string(WEXITSTATUS(*status));
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A private system root and a throw-away machine-key group, so that the
// machine's real group and key are never touched.
class MachineKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    location_.group = test_support::private_group_name("vkt-mk-");
  }
  void TearDown() override { test_support::remove_private_group(location_.group); }

  std::string key_file() const { return root_.native("keys/machine.key"); }
  gid_t group_id() const {
    struct group *g = ::getgrnam(location_.group.c_str());
    return g == nullptr ? 0 : g->gr_gid;
  }

  test_support::TemporarySystemRoot root_;
  platform::MachineKeyLocation location_;  // directory empty: under the system root
};

TEST_F(MachineKeyTest, SealedDataComesBackUnchanged) {
  DpapiProtector protector(location_);
  Bytes large(100000);
  randombytes_buf(large.data(), large.size());
  for (const Bytes &plain : {Bytes{}, Bytes{0}, bytes_of("{\"owner\":\"S-1-5-21-1-2-3-1000\"}"), large}) {
    SCOPED_TRACE(plain.size());
    auto sealed = protector.seal(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    // Header, nonce and tag around the ciphertext; never the plaintext itself.
    EXPECT_EQ(sealed->size(), plain.size() + 48);
    if (plain.size() > 8) {
      EXPECT_EQ(std::search(sealed->begin(), sealed->end(), plain.begin(), plain.end()), sealed->end());
    }
    auto opened = protector.unseal(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));
    // A fresh nonce every time: equal records do not give equal blobs.
    EXPECT_NE(*protector.seal(plain), *sealed);
  }
}

TEST_F(MachineKeyTest, DamagedOrForeignBlobsAreRefused) {
  DpapiProtector protector(location_);
  auto sealed = protector.seal(bytes_of("the plaintext of one record"));
  ASSERT_TRUE(sealed);
  struct Damage {
    const char *label;
    Bytes blob;
  };
  std::vector<Damage> cases = {
      {"empty", {}},
      {"not sealed data", bytes_of("certainly not a sealed blob, though long enough to be one")},
      {"truncated", Bytes(sealed->begin(), sealed->end() - 1)},
      {"extended",
       [&] {
         Bytes b = *sealed;
         b.push_back(0);
         return b;
       }()},
  };
  // Every region: header (magic, version, scope, reserved), nonce, ciphertext, tag.
  for (std::size_t offset : {0u, 4u, 5u, 7u, 8u, 31u, 32u, 40u, 60u}) {
    Bytes b = *sealed;
    b[offset] ^= 0x01;
    cases.push_back({"byte flipped", b});
  }
  Bytes last = *sealed;
  last.back() ^= 0x80;
  cases.push_back({"tag flipped", last});
  for (const Damage &d : cases) {
    SCOPED_TRACE(d.label);
    auto opened = protector.unseal(d.blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kCredentialCryptoFailed);
  }

  // Another machine: the same blob under a different machine key.
  test_support::TemporarySystemRoot other_machine;
  ASSERT_TRUE(other_machine.ok());
  auto foreign = DpapiProtector(location_).unseal(*sealed);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), kCredentialCryptoFailed);
}

TEST_F(MachineKeyTest, KeyIsMadeOnceAndReadableOnlyByRootAndTheGroup) {
  auto sealed = DpapiProtector(location_).seal(bytes_of("record"));
  ASSERT_TRUE(sealed);
  const std::string key = read_file(key_file());
  ASSERT_EQ(key.size(), 32u);

  struct stat st;
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, group_id());
  ASSERT_EQ(::stat(root_.native("keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, group_id());

  // A second protector, as after a service restart, keeps the key.
  DpapiProtector again(location_);
  ASSERT_TRUE(again.seal(bytes_of("another")));
  EXPECT_EQ(read_file(key_file()), key);
  EXPECT_TRUE(again.unseal(*sealed));
}

TEST_F(MachineKeyTest, LostKeyIsNeverReplacedSilently) {
  DpapiProtector protector(location_);
  auto sealed = protector.seal(bytes_of("record"));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(::unlink(key_file().c_str()), 0);
  auto opened = protector.unseal(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kCredentialCryptoFailed);
  auto resealed = protector.seal(bytes_of("record"));
  ASSERT_FALSE(resealed);
  EXPECT_EQ(resealed.error(), kCredentialCryptoFailed);
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_NE(::access(key_file().c_str(), F_OK), 0);
}

// The service holds the key from its start: sealing and opening no longer
// read the key file, and only the held location is served from memory.
TEST_F(MachineKeyTest, AHeldKeyServesWithoutReadingItsFile) {
  const std::string ended = in_child([&] {
    DpapiProtector protector(location_);
    auto sealed = protector.seal(bytes_of("record"));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(platform::hold_machine_key(location_));
    EXPECT_TRUE(platform::hold_machine_key(location_));  // the same place again: nothing changes
    ASSERT_EQ(::unlink(key_file().c_str()), 0);
    auto opened = protector.unseal(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "record");
    auto resealed = protector.seal(bytes_of("again"));
    ASSERT_TRUE(resealed) << resealed.error();
    auto reopened = protector.unseal(*resealed);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(std::string(reopened->begin(), reopened->end()), "again");

    // Another place is not served from the held key, and cannot be held too.
    platform::MachineKeyLocation other = location_;
    other.directory = root_.native("other-keys");
    EXPECT_FALSE(platform::hold_machine_key(other));
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_ALREADY_EXISTS);
    DpapiProtector elsewhere(other);
    auto foreign = elsewhere.seal(bytes_of("record"));
    ASSERT_TRUE(foreign) << foreign.error();
    EXPECT_FALSE(protector.unseal(*foreign));
    EXPECT_FALSE(elsewhere.unseal(*sealed));
  });
  EXPECT_EQ(ended, "exit 0");
}

// The service's workers may still seal while its process exits: the held
// key and the system root stay valid to the very end.
TEST_F(MachineKeyTest, SealsThatRaceTheExitStillFindTheHeldKey) {
  ASSERT_TRUE(platform::ensure_machine_key(location_));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string ended = in_child([&] {
      ASSERT_TRUE(platform::hold_machine_key(location_));
      static std::atomic<unsigned> sealed{0};
      for (int i = 0; i < 4; ++i) {
        std::thread([this] {
          DpapiProtector protector(location_);
          const Bytes record = bytes_of("record");
          for (;;) {
            if (!protector.seal(record)) ::_exit(3);
            sealed.fetch_add(1);
          }
        }).detach();
      }
      // Exit while every thread is busy sealing.
      while (sealed.load() < 4000) std::this_thread::yield();
      std::exit(0);
    });
    EXPECT_EQ(ended, "exit 0");
  }
}

// Key memory that cannot be made read-only is not held: the key file keeps
// serving, and a later hold works.
TEST_F(MachineKeyTest, KeyMemoryThatCannotBeMadeReadOnlyIsNotHeld) {
  ASSERT_TRUE(platform::ensure_machine_key(location_));
  const std::string away = root_.native("machine.key.away");
  const std::string ended = in_child([&] {
    DpapiProtector protector(location_);
    refuse_read_only = true;
    EXPECT_FALSE(platform::hold_machine_key(location_));
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_NOT_ENOUGH_MEMORY);
    refuse_read_only = false;
    ASSERT_EQ(::rename(key_file().c_str(), away.c_str()), 0);
    EXPECT_FALSE(protector.seal(bytes_of("record")));  // nothing held
    ASSERT_EQ(::rename(away.c_str(), key_file().c_str()), 0);
    ASSERT_TRUE(platform::hold_machine_key(location_));
    ASSERT_EQ(::rename(key_file().c_str(), away.c_str()), 0);
    EXPECT_TRUE(protector.seal(bytes_of("record")));
    ASSERT_EQ(::rename(away.c_str(), key_file().c_str()), 0);
  });
  EXPECT_EQ(ended, "exit 0");
}

TEST_F(MachineKeyTest, KeyFileOpenToOthersIsRefused) {
  DpapiProtector protector(location_);
  auto sealed = protector.seal(bytes_of("record"));
  ASSERT_TRUE(sealed);
  const std::string key = read_file(key_file());
  struct Tamper {
    const char *label;
    std::function<void()> apply;
  };
  const std::string path = key_file();
  const Tamper tampers[] = {
      {"readable by others", [&] { ::chmod(path.c_str(), 0644); }},
      {"writable by the group", [&] { ::chmod(path.c_str(), 0660); }},
      {"owned by another user", [&] { (void)::chown(path.c_str(), 65534, group_id()); }},
      {"a link to a copy",
       [&] {
         const std::string copy = root_.native("copy.key");
         std::ofstream(copy, std::ios::binary) << key;
         ::chmod(copy.c_str(), 0640);
         ::unlink(path.c_str());
         (void)::symlink(copy.c_str(), path.c_str());
       }},
  };
  for (const Tamper &t : tampers) {
    SCOPED_TRACE(t.label);
    t.apply();
    auto opened = protector.unseal(*sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kCredentialCryptoFailed);
    // Put the key back as it was for the next case.
    ::unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << key;
    ASSERT_EQ(::chown(path.c_str(), 0, group_id()), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(protector.unseal(*sealed));
  }
}

// The service account reads the key through the group; any other account
// cannot, and neither can create a key of its own.
TEST_F(MachineKeyTest, GroupMembersUnsealAndOthersCannot) {
  // The install step makes the key as root; the service only reads it.
  ASSERT_TRUE(platform::ensure_machine_key(location_));
  const std::string key = read_file(key_file());
  ASSERT_TRUE(platform::ensure_machine_key(location_));
  EXPECT_EQ(read_file(key_file()), key);

  // Runs `operation` as an unprivileged account with the given groups and
  // returns its bytes, or its error text.
  auto as_account = [&](std::vector<std::uint32_t> groups, auto operation) {
    test_support::ChildIdentity identity;
    identity.uid = 65534;
    identity.gid = 65534;
    identity.groups = std::move(groups);
    return test_support::run_in_child(identity, [&] {
      DpapiProtector protector(location_);
      auto result = operation(protector);
      return result ? std::string(result->begin(), result->end()) : result.error();
    });
  };
  auto seal = [](DpapiProtector &p) { return p.seal(bytes_of("record")); };
  const std::vector<std::uint32_t> member = {65534, group_id()}, outsider = {65534};

  const std::string sealed = as_account(member, seal);
  ASSERT_EQ(sealed.size(), 6u + 48u);
  auto unseal = [&](DpapiProtector &p) { return p.unseal(bytes_of(sealed)); };
  EXPECT_EQ(as_account(member, unseal), "record");
  EXPECT_EQ(as_account(outsider, unseal), kCredentialCryptoFailed);
  EXPECT_EQ(as_account(outsider, seal), kCredentialCryptoFailed);

  // Without a key, the service account cannot make one of its own.
  ASSERT_EQ(::unlink(key_file().c_str()), 0);
  ASSERT_EQ(::unlink(root_.native("keys/machine.key.issued").c_str()), 0);
  EXPECT_EQ(as_account(member, seal), kCredentialCryptoFailed);
  EXPECT_NE(::access(key_file().c_str(), F_OK), 0);
}

TEST_F(MachineKeyTest, OnlyMachineScopeAndBlobSizedInputs) {
  const std::uint8_t byte = 1;
  platform::DataBlob out;
  EXPECT_FALSE(platform::crypt_protect_data({1, const_cast<std::uint8_t *>(&byte)},
                                            platform::CRYPTPROTECT_UI_FORBIDDEN, &out, location_));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_NOT_SUPPORTED);
  // The size test comes before any byte is read, so no 4 GiB buffer is needed.
  const std::span<const std::uint8_t> huge(&byte, std::size_t{1} << 32);
  for (bool protect : {true, false}) {
    auto result = dpapi_transform(huge, protect, location_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kCredentialTooLarge);
  }
}

// The service manager makes the group while it starts a service for an
// administrator whose environment may hold no PATH at all, or one of the
// caller's choosing: the group tool must be found by its own path.
TEST_F(MachineKeyTest, GroupIsMadeWhateverTheCallersPath) {
  const char *saved = std::getenv("PATH");
  const std::string original = saved ? saved : "";
  struct Case {
    const char *what;
    const char *path;  // nullptr: no PATH at all
  } cases[] = {{"no PATH", nullptr}, {"PATH without the system tools", "/nonexistent"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (group_id() != 0) test_support::run_account_tool({"/usr/sbin/groupdel", location_.group});
    ASSERT_EQ(group_id(), 0u);
    if (c.path) {
      ::setenv("PATH", c.path, 1);
    } else {
      ::unsetenv("PATH");
    }
    gid_t gid = 0;
    const bool made = platform::machine_key_group(&gid, location_.group);
    const auto error = platform::get_last_error();
    ::setenv("PATH", original.c_str(), 1);
    ASSERT_TRUE(made) << error;
    EXPECT_NE(gid, 0u);
    EXPECT_EQ(gid, group_id());
  }
  // A group the tool refuses to make is reported as such, not as a denial.
  gid_t gid = 0;
  EXPECT_FALSE(platform::machine_key_group(&gid, "vkt bad:name"));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_NO_SUCH_GROUP);
}

}  // namespace
}  // namespace store
