// The install path rules on Windows path texts, the two path comparisons,
// and the protected directory.

#include "installation/path_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/system_root.h"

namespace {

using installation::files::validate_install_directory;

// An empty error text marks a path that must be accepted; the loop over the cases tests for it.
constexpr const char *kValid = "";
constexpr const char *kBadText = "安装目录字符无效";
constexpr const char *kNotFull = "请选择完整的本地安装目录，长度不得超过 220 字节";
constexpr const char *kNotSubdirectory = "只能安装到本地固定磁盘的子目录";
constexpr const char *kUnsafe = "安装目录含有不安全的路径片段";
constexpr const char *kNotFixed = "只能安装到本地固定磁盘";
constexpr const char *kForbidden = "不能安装到系统、用户根目录或受保护服务数据目录";

class PathRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    // Drive D is removable and E is remote, while F has no entry at all. D also gets a directory,
    // so it is refused for its type and not because it's missing.
    std::ofstream(root_.native("drive-types")) << "D removable\nE remote\n";
    ::mkdir(root_.native("drives/D").c_str(), 0755);
  }

  test_support::TemporarySystemRoot root_;
};

TEST_F(PathRulesTest, ValidatesInstallDirectories) {
  // 3 + 217 = 220 bytes, exactly the limit; the case with one more letter must fail.
  std::string at_limit = "C:\\" + std::string(217, 'a');
  std::string chinese_at_limit = "C:\\" + std::string(211, 'a') + "安装";  // 3 + 211 + 6 bytes
  struct Case {
    std::string path;
    const char *error;
  };
  const Case cases[] = {
      {"C:\\Apps\\Varko", kValid},
      {"C:/Apps/Varko", kValid},
      {"c:\\Apps", kValid},
      {at_limit, kValid},
      {at_limit + "a", kNotFull},
      {chinese_at_limit, kValid},
      {"C:\\" + std::string(212, 'a') + "安装", kNotFull},
      {"C:\\a\\com0", kValid},
      {"C:\\a\\console", kValid},
      {"C:\\a\\nul1", kValid},
      {"C:\\Program Files\\Other", kValid},
      {"C:\\Program Files\\Varko", kValid},
      {"C:\\Users\\Someone\\Apps", kValid},
      {"C:\\WindowsApps", kValid},
      {"C:\\bad\xff", kBadText},
      {"C:\\a\xed\xa0\x80", kBadText},
      {"C:x", kNotFull},
      {"Apps\\Varko", kNotFull},
      {"\\Apps", kNotFull},
      {"C:\\a|b", kNotFull},
      {"C:\\a?b", kNotFull},
      {"C:\\a*b", kNotFull},
      {"C:\\a\"b", kNotFull},
      {"C:\\a<b", kNotFull},
      {"C:\\a\tb", kNotFull},
      {"C:\\a\xc2\x85"
       "b",
       kNotFull},
      {"C:\\", kNotSubdirectory},
      {"\\\\server\\share\\x", kNotSubdirectory},
      {"\\\\.\\C:\\x", kNotSubdirectory},
      {"\\\\?\\C:\\x", kNotFull},
      {"C:\\a:stream", kNotSubdirectory},
      {"1:\\a", kNotFull},
      {"C:\\x\\", kUnsafe},
      {"C:\\a\\\\b", kUnsafe},
      {"C:\\a\\..\\b", kUnsafe},
      {"C:\\a\\.\\b", kUnsafe},
      {"C:\\a\\b.", kUnsafe},
      {"C:\\a\\b ", kUnsafe},
      {"C:\\a\\con", kUnsafe},
      {"C:\\a\\Con.txt", kUnsafe},
      {"C:\\a\\lpt9.log", kUnsafe},
      {"C:\\a\\COM1", kUnsafe},
      {"C:/a/AUX", kUnsafe},
      {"D:\\x", kNotFixed},
      {"E:\\x", kNotFixed},
      {"F:\\x", kNotFixed},
      {"C:\\Windows", kForbidden},
      {"c:/windows/System32", kForbidden},
      {"C:\\ProgramData", kForbidden},
      {"C:\\ProgramData\\Varko", kForbidden},
      {"C:\\Program Files", kForbidden},
      {"C:\\Program Files\\Varko\\installation", kForbidden},
      {"C:\\PROGRAM FILES\\varko\\x", kForbidden},
      {"C:\\Users\\Someone", kForbidden},
      {"C:\\Users", kValid},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    auto result = validate_install_directory(c.path);
    if (*c.error == '\0') {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // ASSERT is needed here, since asking an accepted result for its error isn't allowed.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// The two comparisons don't fold case alike: same_path folds only ASCII letters, while
// path_starts_with lowers all of Unicode. Swapping one for the other changes the answer for a path
// with Ä.
TEST(PathComparisonTest, ComparesPathTexts) {
  using installation::files::path_starts_with;
  using installation::files::same_path;
  EXPECT_TRUE(same_path("C:\\A\\B\\", "c:/a/b"));
  // Trailing separators don't count, however many there are, and slash equals backslash.
  EXPECT_TRUE(same_path("C:\\A\\B\\\\\\", "C:\\a\\b"));
  EXPECT_FALSE(same_path("C:\\A\\B", "C:\\A\\BC"));
  EXPECT_FALSE(same_path("C:\\Ä", "C:\\ä"));  // only ASCII letters compare without case
  EXPECT_TRUE(path_starts_with("C:\\WINDOWS\\System32", "C:\\Windows"));
  // A path starts with itself, with or without separators at the end of either text.
  EXPECT_TRUE(path_starts_with("C:\\Windows\\", "C:\\Windows"));
  EXPECT_TRUE(path_starts_with("C:\\Windows", "C:\\Windows\\\\"));
  EXPECT_TRUE(path_starts_with("C:\\Ärger\\x", "c:/ärger"));  // full Unicode lower case
  // The prefix has to end at a path component. A plain text comparison would take WindowsApps for
  // something inside Windows.
  EXPECT_FALSE(path_starts_with("C:\\WindowsApps", "C:\\Windows"));
  EXPECT_FALSE(path_starts_with("C:\\Win", "C:\\Windows"));
  EXPECT_TRUE(installation::files::contains_colon("a:b"));
  EXPECT_FALSE(installation::files::contains_colon("ab"));
}

TEST_F(PathRulesTest, CreatesProtectedDirectories) {
  auto directory = installation::service_directory();
  ASSERT_TRUE(directory.has_value()) << directory.error();
  EXPECT_EQ(*directory, "C:\\Program Files\\Varko");
  // Called twice on purpose: the first call makes the directory and the second has to accept it,
  // so that installing again doesn't fail.
  EXPECT_TRUE(installation::files::create_protected_directory(*directory).has_value());
  struct stat st;
  ASSERT_EQ(::stat(root_.native("drives/C/Program Files/Varko").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Again: already there with the right protection.
  EXPECT_TRUE(installation::files::create_protected_directory(*directory).has_value());

  std::string foreign = root_.native("drives/C/Foreign");
  ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
  // An existing directory that belongs to another account is refused, not taken over. Changing the
  // owner needs root.
  ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
  auto refused = installation::files::create_protected_directory("C:\\Foreign");
  EXPECT_FALSE(refused.has_value());
}

}  // namespace
