// The machine registration: written from the record, snapshotted, restored,
// removed, and scanned for registered desktop directories.

#include "installation/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/system_root.h"
#include "support/version_fixtures.h"

namespace {

namespace reg = installation::registry;
using platform::RegistryHive;

const RegistryHive kMachine = RegistryHive::local_machine();

// Each test gets a new system root and with it a registry of its own, so values written by one
// test are not seen by the next.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }

  // Stores the given type and bytes unchanged, so that a test can plant values that no string
  // writer would produce. A failed ASSERT leaves only this helper, not the test that called it.
  static void set_raw(const RegistryHive &hive, std::string_view path, std::string_view name,
                      std::uint32_t type, const std::vector<std::uint8_t> &data) {
    platform::RegistryKey key;
    ASSERT_EQ(platform::reg_create_key(hive, path, platform::KEY_SET_VALUE, &key), 0u);
    ASSERT_EQ(platform::reg_set_value(key, name, type, data), 0u);
  }
  static std::vector<std::uint8_t> utf16(std::u16string_view text, bool terminator = true) {
    std::vector<std::uint8_t> data;
    for (char16_t unit : text) {
      // Low byte first, as registry strings are stored: 应 is U+5E94 and becomes 94 5e.
      data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      data.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    if (terminator) data.insert(data.end(), {0, 0});
    return data;
  }
  // Makes a directory with a varko.exe whose version information carries the given product name,
  // which is what the scan goes by.
  void make_desktop(const std::string &directory, const std::string &product) {
    std::string native = root_.native("drives/C/" + directory);
    ::mkdir(native.c_str(), 0755);
    ASSERT_TRUE(test_support::make_elf_program(
        native + "/varko.exe", "2.1.0.0",
        R"({"040904b0":{"ProductName":")" + product + R"(","ProductVersion":"2.1.0"}})"));
  }

  test_support::TemporarySystemRoot root_;
};

installation::Installation record() {
  installation::Installation r;
  r.directory = "C:\\Apps\\Varko";
  r.version = "2.1.0";
  return r;
}

TEST_F(RegistrationTest, WritesSnapshotsAndRemovesTheRegistration) {
  auto empty = reg::snapshot_registration();
  EXPECT_FALSE(empty.product.has_value());
  // A machine without a registration still gives seven slots, all unset, so the snapshot has the
  // length that restoring it requires.
  ASSERT_EQ(empty.uninstall.size(), 7u);
  for (const auto &value : empty.uninstall) EXPECT_FALSE(value.has_value());
  EXPECT_TRUE(reg::remove_registration().has_value());  // neither key exists

  ASSERT_TRUE(reg::write_registration(record()).has_value());
  auto written = reg::snapshot_registration();
  EXPECT_EQ(written.product, "C:\\Apps\\Varko");
  // The order is fixed, and index 3 is the install directory that the product key holds as well.
  // The uninstall command is quoted and points to the program directory under Program Files, not
  // to the directory in the record.
  const std::vector<std::optional<std::string>> expected = {"Varko",
                                                            "morwent",
                                                            "2.1.0",
                                                            "C:\\Apps\\Varko",
                                                            "C:\\Apps\\Varko\\varko.exe",
                                                            "\"C:\\Program Files\\Varko\\uninstall.exe\"",
                                                            "varko.exe"};
  EXPECT_EQ(written.uninstall, expected);
  EXPECT_EQ(written.product, written.uninstall[3]);

  ASSERT_TRUE(reg::remove_registration().has_value());
  platform::RegistryKey key;
  EXPECT_EQ(platform::reg_open_key(kMachine, reg::kUninstallKey, platform::KEY_READ, &key),
            platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::reg_open_key(kMachine, reg::kProductKey, platform::KEY_READ, &key),
            platform::ERROR_FILE_NOT_FOUND);
  // Removal takes away the two keys checked above but must leave this one in place.
  EXPECT_EQ(platform::reg_open_key(kMachine, "Software\\morwent", platform::KEY_READ, &key), 0u);
}

TEST_F(RegistrationTest, RestoresASnapshotValueByValue) {
  ASSERT_TRUE(reg::write_registration(record()).has_value());
  installation::Snapshot six;
  // One value short of seven. The snapshot is refused before anything is changed, so the
  // registration written above must still be there.
  six.uninstall.resize(6);
  EXPECT_EQ(reg::restore_registration(six).error(), "安装登记备份无效");
  EXPECT_EQ(reg::snapshot_registration().product, "C:\\Apps\\Varko");

  installation::Snapshot old;
  old.product = "D:\\Old";
  // An unset slot means that the value must be deleted, not skipped: slot 1 was written as text
  // above and has to be gone for the snapshots to match.
  old.uninstall = {"Varko", std::nullopt, "2.0.0", "D:\\Old", std::nullopt, std::nullopt, "varko.exe"};
  ASSERT_TRUE(reg::restore_registration(old).has_value());
  EXPECT_EQ(reg::snapshot_registration(), old);

  installation::Snapshot absent;
  // Restoring a state with no values deletes each value but not the keys, unlike
  // remove_registration().
  absent.uninstall.resize(7);
  ASSERT_TRUE(reg::restore_registration(absent).has_value());
  EXPECT_EQ(reg::snapshot_registration(), absent);
  // The keys stay, empty.
  platform::RegistryKey key;
  EXPECT_EQ(platform::reg_open_key(kMachine, reg::kUninstallKey, platform::KEY_READ, &key), 0u);
  EXPECT_EQ(platform::reg_open_key(kMachine, reg::kProductKey, platform::KEY_READ, &key), 0u);
}

TEST_F(RegistrationTest, ReadsOnlyWhatIsAString) {
  struct Case {
    const char *name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    std::optional<std::string> read;
  };
  // Only a value of type REG_SZ with whole, valid UTF-16 units is read. A lone terminator is an
  // empty string, while no data at all is no value. The oversized case has 65538 bytes, which as
  // pairs of 'a' would be valid text, so its size alone is the reason for refusal.
  const Case cases[] = {
      {"plain", platform::REG_SZ, utf16(u"C:\\Apps"), "C:\\Apps"},
      {"chinese", platform::REG_SZ, utf16(u"C:\\应用"), "C:\\应用"},
      // Stored without its terminating NUL: the last character stays.
      {"unterminated", platform::REG_SZ, utf16(u"C:\\Apps", false), "C:\\Apps"},
      {"empty text", platform::REG_SZ, utf16(u""), ""},
      {"no data", platform::REG_SZ, {}, std::nullopt},
      {"one byte", platform::REG_SZ, {'C'}, std::nullopt},
      {"expandable", platform::REG_EXPAND_SZ, utf16(u"C:\\Apps"), std::nullopt},
      {"lone surrogate", platform::REG_SZ, utf16(u"C:\xd800"), std::nullopt},
      {"too large", platform::REG_SZ, std::vector<std::uint8_t>(65538, 'a'), std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name is also the name of the value, so the cases share one key without
    // overwriting each other.
    set_raw(kMachine, reg::kUninstallKey, c.name, c.type, c.data);
    EXPECT_EQ(reg::read_string_value(kMachine, reg::kUninstallKey, c.name), c.read);
  }
  EXPECT_EQ(reg::read_string_value(kMachine, "Software\\Missing", "plain"), std::nullopt);
}

TEST_F(RegistrationTest, FindsRegisteredDesktopDirectories) {
  // The product name differs from "Varko" only in case, and the directory must still be found.
  make_desktop("Upper", "VARKO");
  make_desktop("Other", "Other");
  make_desktop("Quoted", "Varko");
  ::mkdir(root_.native("drives/C/Bare").c_str(), 0755);
  std::vector<std::string> found;
  // Nothing registered: nothing found.
  reg::add_registered_directories(kMachine, found);
  EXPECT_TRUE(found.empty());

  set_raw(kMachine, reg::kProductKey, "", platform::REG_SZ, utf16(u"\"C:\\Quoted\""));
  // Both values name the same directory, one in quotes and one with other case, forward slashes
  // and a trailing slash. The scan must bring them to one form and list it once.
  set_raw(kMachine, reg::kUninstallKey, "InstallLocation", platform::REG_SZ, utf16(u"c:/quoted/"));
  reg::add_registered_directories(kMachine, found);
  EXPECT_EQ(found, std::vector<std::string>{"C:\\Quoted"});

  // A user's own registration, read from the hive in the profile.
  std::string profile = root_.native("drives/C/Users/alice");
  ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0);
  RegistryHive user = RegistryHive::current_user("C:\\Users\\alice");
  // Every round overwrites the same value and scans again, and the results add up in one list.
  // Only C:\Upper joins it: C:\Other holds another product, C:\Bare has no program, and
  // C:\Windows\x was never made.
  for (const char16_t *directory : {u"C:\\Upper", u"C:\\Other", u"C:\\Bare", u"C:\\Windows\\x"}) {
    set_raw(user, reg::kProductKey, "", platform::REG_SZ, utf16(directory));
    reg::add_registered_directories(user, found);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"C:\\Quoted", "C:\\Upper"}));
}

}  // namespace
