// Windows path texts below the system root: parsing, case-insensitive
// matching, links never followed, FIFOs never opened.

#include "platform/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/errors.h"
#include "support/system_root.h"

namespace {

using test_support::TemporarySystemRoot;

// Checks how Windows path texts become drive and segments, and how those are matched against a
// real tree below a temporary root. Parsing needs no file system; the fixture tests do. They lay
// out files by exact native path, then reach them through Windows spellings, so matching is tested
// apart from setup. Opening a path only gives a handle for examining it, and reading its data
// takes a second step, reopen, which refuses links and FIFOs.
std::string joined(const platform::WindowsPath &path) {
  std::string text(1, path.drive);
  text += ":";
  for (const auto &segment : path.segments) text += "|" + segment;
  return text;
}

TEST(WindowsPathTest, ParsesSeparatorsDotsAndPrefixes) {
  struct Case {
    const char *text;
    const char *parsed;  // nullptr: ERROR_INVALID_NAME
  };
  // Dots are resolved on the text alone: in C:\a\.\b\..\c the single dot is dropped and the double
  // dot removes b, leaving a and c. At the root a double dot has nothing to remove and is ignored.
  // Refused are texts without a drive letter or without a separator after it, and segments with a
  // colon, a wildcard, a control character or invalid UTF-8.
  const Case cases[] = {
      {"C:\\Program Files\\Varko\\varko.exe", "C:|Program Files|Varko|varko.exe"},
      {"c:/ProgramData//VarkoBroker/", "C:|ProgramData|VarkoBroker"},
      {"C:\\a\\.\\b\\..\\c", "C:|a|c"},
      {"C:\\..\\..\\Windows", "C:|Windows"},
      {"\\\\?\\D:\\x", "D:|x"},
      {"C:", "C:"},
      {"C:\\", "C:"},
      {"C:relative", nullptr},
      {"\\Windows", nullptr},
      {"1:\\x", nullptr},
      {"C:\\a:b", nullptr},
      {"C:\\a?b", nullptr},
      {"C:\\a\x01z", nullptr},
      {"C:\\bad\xff", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    platform::WindowsPath path;
    bool parsed = platform::parse_windows_path(c.text, &path);
    EXPECT_EQ(parsed, c.parsed != nullptr);
    if (parsed && c.parsed) {
      EXPECT_EQ(joined(path), c.parsed);
    } else if (!parsed) {
      EXPECT_EQ(platform::get_last_error(), platform::ERROR_INVALID_NAME);
    }
  }
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  // Gives the native path as spelled, with no case matching, so tests can create names that differ
  // only in case.
  std::string drive(std::string_view relative) { return root_.native("drives/C/" + std::string(relative)); }
  TemporarySystemRoot root_;
};

TEST_F(PathsTest, MatchesSegmentsWithoutRegardToCaseButNeverGuesses) {
  ASSERT_EQ(::mkdir(drive("ProgramData/Straße").c_str(), 0755), 0);
  std::ofstream(drive("ProgramData/Straße/Data.TXT")) << "x";
  ASSERT_EQ(::mkdir(drive("ProgramData/twin").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(drive("ProgramData/TWIN").c_str(), 0755), 0);

  std::string native;
  // Matching folds case fully, so ß equals SS although the lengths differ; comparing letter by
  // letter would miss it.
  ASSERT_TRUE(platform::to_native_path("c:\\programdata\\STRASSE\\data.txt", &native));
  EXPECT_EQ(native, drive("ProgramData/Straße/Data.TXT"));
  ASSERT_TRUE(platform::to_native_path("C:\\ProgramData\\twin", &native));  // exact match wins
  EXPECT_EQ(native, drive("ProgramData/twin"));
  // Neither New nor File exists. The missing tail is kept as written, so a caller can use the
  // result to create it.
  ASSERT_TRUE(platform::to_native_path("C:\\ProgramData\\New\\File", &native));
  EXPECT_EQ(native, drive("ProgramData/New/File"));

  platform::FileHandle handle;
  EXPECT_TRUE(platform::open_path("C:\\PROGRAMDATA\\straße\\DATA.txt", &handle));
  // Twin folds to both twin and TWIN and equals neither, so it is refused rather than settled by
  // directory order.
  EXPECT_FALSE(platform::open_path("C:\\ProgramData\\Twin", &handle));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_INVALID_NAME);
  // An ambiguous segment must not be taken for a missing one, or a third spelling would be passed
  // through as a new name.
  EXPECT_FALSE(platform::to_native_path("C:\\ProgramData\\Twin\\x", &native));
  // The error tells where the search ended: a missing last segment is FILE_NOT_FOUND, a missing
  // parent or drive is PATH_NOT_FOUND.
  EXPECT_FALSE(platform::open_path("C:\\ProgramData\\missing", &handle));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(platform::open_path("C:\\ProgramData\\missing\\x", &handle));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(platform::open_path("Q:\\x", &handle));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_PATH_NOT_FOUND);
}

TEST_F(PathsTest, NeverFollowsLinks) {
  const std::string outside = root_.native("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  std::ofstream(outside + "/secret") << "x";
  ASSERT_EQ(::symlink(outside.c_str(), drive("ProgramData/link").c_str()), 0);

  platform::FileHandle handle;
  // The target exists behind the link, so the refusal is due to the link itself and not to a
  // missing file.
  EXPECT_FALSE(platform::open_path("C:\\ProgramData\\link\\secret", &handle));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_CANT_RESOLVE_FILENAME);

  // The link itself opens, as a reparse point, and cannot be opened for data.
  ASSERT_TRUE(platform::open_path("C:\\ProgramData\\LINK", &handle));
  platform::FileInformation info;
  ASSERT_TRUE(platform::get_file_information(handle, &info));
  EXPECT_NE(info.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  platform::FileHandle data;
  EXPECT_FALSE(platform::reopen(handle, false, &data));
}

TEST_F(PathsTest, FifosAreExaminedButNeverOpened) {
  ASSERT_EQ(::mkfifo(drive("ProgramData/fifo").c_str(), 0600), 0);
  platform::FileHandle handle;
  ASSERT_TRUE(platform::open_path("C:\\ProgramData\\fifo", &handle));  // would block if it opened the FIFO
  platform::FileInformation info;
  ASSERT_TRUE(platform::get_file_information(handle, &info));
  EXPECT_FALSE(info.regular);
  platform::FileHandle data;
  // A read-only open of a FIFO would wait for a writer, so reopen has to refuse by file type
  // before opening.
  EXPECT_FALSE(platform::reopen(handle, false, &data));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_ACCESS_DENIED);

  // The temporary stream closes at the end of the statement, so all 7 bytes are on disk before the
  // read below.
  std::ofstream(drive("ProgramData/file")) << "content";
  ASSERT_TRUE(platform::open_path("C:\\ProgramData\\file", &handle));
  ASSERT_TRUE(platform::reopen(handle, false, &data));
  char buffer[16] = {};
  EXPECT_EQ(::read(data.native(), buffer, sizeof buffer), 7);
}

TEST_F(PathsTest, CreatesDirectoriesWithExactModes) {
  ::umask(022);
  // Under umask 022 a plain mkdir with 0770 would give 0750, so the mode has to be set regardless
  // of the umask.
  ASSERT_TRUE(platform::create_directory("C:\\ProgramData\\made", 0770));
  struct stat st;
  ASSERT_EQ(::stat(drive("ProgramData/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  // The name differs only in case from the directory just made and so counts as existing. The
  // listing below confirms that no second one appeared.
  EXPECT_FALSE(platform::create_directory("C:\\programdata\\MADE", 0700));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_ALREADY_EXISTS);
  std::vector<std::string> names;
  platform::FileHandle handle;
  ASSERT_TRUE(platform::open_path("C:\\ProgramData", &handle));
  ASSERT_TRUE(platform::list_directory(handle, &names));
  EXPECT_EQ(names, std::vector<std::string>{"made"});
}

TEST_F(PathsTest, DriveTypesAndKnownFolders) {
  EXPECT_EQ(platform::get_drive_type('c'), platform::DriveType::kFixed);
  // D has no directory yet. Once it exists, its line in drive-types decides the type.
  EXPECT_EQ(platform::get_drive_type('D'), platform::DriveType::kNoRootDir);
  ASSERT_EQ(::mkdir(root_.native("drives/D").c_str(), 0755), 0);
  std::ofstream(root_.native("drive-types")) << "D removable\n";
  EXPECT_EQ(platform::get_drive_type('D'), platform::DriveType::kRemovable);
  EXPECT_EQ(platform::known_folder_path(platform::KnownFolder::kProgramFiles), "C:\\Program Files");
  // The path is put together from the name; no profile for alice is created here.
  EXPECT_EQ(platform::user_profile_path("alice"), "C:\\Users\\alice");
  platform::FileHandle handle;
  // These folders must already exist in a fresh root, since the test creates none of them.
  for (auto folder : {platform::KnownFolder::kProgramData, platform::KnownFolder::kProgramFiles,
                      platform::KnownFolder::kWindows, platform::KnownFolder::kUsers}) {
    EXPECT_TRUE(platform::open_path(platform::known_folder_path(folder), &handle));
  }
}

}  // namespace
