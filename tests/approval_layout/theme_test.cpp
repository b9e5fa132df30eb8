// The palette the window takes from the administrator's own setting.

#include "admin/theme.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/token.h"
#include "support/system_root.h"
#include "support/test_users.h"

namespace {

using namespace platform;

// Checks how the light or dark choice is read from this registry key's AppsUseLightTheme value.
// The first test writes the value into the machine hive of a temporary system root and asks about
// that hive directly; the second writes it into a test user's own hive and asks from child
// processes, where the login uid decides which hive is read.
constexpr std::string_view kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

struct ThemeCase {
  const char *name;
  std::uint32_t type;
  std::vector<std::uint8_t> data;
  bool dark;
};

TEST(ApprovalTheme, OnlyADwordZeroMeansDark) {
  test_support::TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  const RegistryHive hive = RegistryHive::local_machine();
  EXPECT_FALSE(admin::hive_prefers_dark_theme(hive)) << "no key at all";
  RegistryKey key;
  ASSERT_EQ(reg_create_key(hive, kKey, KEY_WRITE | KEY_READ, &key), 0u);
  EXPECT_FALSE(admin::hive_prefers_dark_theme(hive)) << "no value";
  // The bytes are little-endian, so {0, 1, 0, 0} is 256 and catches a reader that looks at the
  // first byte alone. The zeros of another type or of a length other than four must not count as a
  // zero dword.
  const ThemeCase cases[] = {
      {"dword 0", REG_DWORD, {0, 0, 0, 0}, true},
      {"dword 1", REG_DWORD, {1, 0, 0, 0}, false},
      {"dword 0x100", REG_DWORD, {0, 1, 0, 0}, false},
      {"binary zeros", REG_BINARY, {0, 0, 0, 0}, false},
      {"text 0", REG_SZ, {'0', 0, 0, 0}, false},
      {"short dword", REG_DWORD, {0, 0}, false},
      {"long dword", REG_DWORD, {0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const ThemeCase &c : cases) {
    ASSERT_EQ(reg_set_value(key, "AppsUseLightTheme", c.type, c.data), 0u);
    EXPECT_EQ(admin::hive_prefers_dark_theme(hive), c.dark) << c.name;
  }
}

// Elevated from a login session, the process reads the login user's hive;
// with no login user (SYSTEM) there is no hive to read and the window is light.
TEST(ApprovalTheme, ReadsTheLoginUsersOwnHive) {
  test_support::TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  test_support::TestUser admin;
  ASSERT_TRUE(admin.ok());
  const std::string profile = root.native("drives/C/Users/" + admin.name());
  // The temporary root may already hold the Users directory, so EEXIST is accepted here; the
  // profile itself must be new.
  ASSERT_EQ(::mkdir(root.native("drives/C/Users").c_str(), 0755) == 0 || errno == EEXIST, true);
  ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0);
  ASSERT_EQ(::chown(profile.c_str(), admin.uid(), admin.gid()), 0);
  RegistryKey key;
  const RegistryHive hive = RegistryHive::current_user(user_profile_path(admin.name()));
  ASSERT_EQ(reg_create_key(hive, kKey, KEY_WRITE, &key), 0u);
  ASSERT_EQ(reg_set_value(key, "AppsUseLightTheme", REG_DWORD, {0, 0, 0, 0}), 0u);

  // The answer travels back from the child as text. The user's hive still says dark in the second
  // run, so light there shows it was not read.
  const auto theme_as = [](std::uint32_t login_uid) {
    test_support::ChildIdentity identity;
    identity.login_uid = login_uid;
    return test_support::run_in_child(
        identity, [] { return std::string(admin::system_prefers_dark_theme() ? "dark" : "light"); });
  };
  EXPECT_EQ(theme_as(admin.uid()), "dark");
  EXPECT_EQ(theme_as(kUnsetId), "light");
}

}  // namespace
