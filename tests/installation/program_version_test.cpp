// Version texts, their order, and the product information of real program
// files: PE programs linked from resource scripts, ELF programs with a
// version section, and the built varko-broker itself.

#include "installation/program_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "support/run_program.h"
#include "support/system_root.h"
#include "support/version_fixtures.h"

namespace {

using installation::ProgramVersion;

constexpr const char *kBad = "程序版本格式无效";

// The accepted form is narrow: three numbers without leading zeros, then either a fourth number
// that must be 0 or "-beta." with a number from 1 up.
TEST(ProgramVersionTest, ParsesOnlyReleasesAndNumberedBetas) {
  struct Case {
    const char *text;
    bool valid;
  };
  // The largest accepted number is 2^64 - 1; the value one higher must be refused and not wrap
  // round to 0. A fourth number and a beta can't be combined, so "2.1.0-beta.1.0" fails.
  const Case cases[] = {
      {"2.1.0", true},
      {"2.1.0.0", true},
      {"2.1.0-beta.3", true},
      {"2.1.0-beta.12", true},
      {"0.0.0", true},
      {"18446744073709551615.0.0", true},
      {"2.1.0.1", false},
      {"2.1", false},
      {"02.1.0", false},
      {"v2.1.0", false},
      {" 2.1.0", false},
      {"2.1.0 ", false},
      {"2.1.0+build", false},
      {"2.1.0-beta.0", false},
      {"2.1.0-beta.03", false},
      {"2.1.0-beta", false},
      {"2.1.0-beta.", false},
      {"2.1.0-alpha.1", false},
      {"2.1.0-Beta.1", false},
      {"2.1.0-beta.1.2", false},
      {"2.1.0-rc.1", false},
      {"2.1.0-beta.1.0", false},
      {"a.b.c.0", false},
      {"2.1.0.5", false},
      {"", false},
      {".0", false},
      {"18446744073709551616.0.0", false},
      {"2..0.0", false},
      {"2.1.0.0.0", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ProgramVersion::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid);
    if (!parsed) {
      EXPECT_EQ(parsed.error(), kBad);
    }
  }
  // The fourth number leaves no trace in the parsed value, so both spellings are equal.
  EXPECT_EQ(*ProgramVersion::parse("2.1.0"), *ProgramVersion::parse("2.1.0.0"));
  // The text is kept without its leading hyphen.
  EXPECT_EQ(ProgramVersion::parse("2.1.0-beta.3")->pre_release, "beta.3");
}

TEST(ProgramVersionTest, OrdersBySemanticVersionPrecedence) {
  // Beta numbers and version parts compare as numbers: beta.9 comes before beta.10 and 2.1.1
  // before 2.10.0, where a text comparison would turn both round. A release follows its own betas.
  const char *ascending[] = {"2.0.9", "2.1.0-beta.2", "2.1.0-beta.9", "2.1.0-beta.10",
                             "2.1.0", "2.1.1",        "2.10.0"};
  // Each text is compared with its neighbour in both directions, which also catches a comparison
  // that isn't antisymmetric. Writing i + 1 in the condition keeps the second index inside the
  // array.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(ascending[i]);
    EXPECT_LT(
        installation::compare(*ProgramVersion::parse(ascending[i]), *ProgramVersion::parse(ascending[i + 1])),
        0);
    EXPECT_GT(
        installation::compare(*ProgramVersion::parse(ascending[i + 1]), *ProgramVersion::parse(ascending[i])),
        0);
  }
}

TEST(ProgramVersionTest, ReleaseUpgradesAndFileVersions) {
  struct Upgrade {
    const char *current;
    const char *candidate;
    bool upgrade;
  };
  // A beta is never offered as a release upgrade, even though 2.2.0-beta.1 orders above 2.1.0. A
  // release does replace its own beta.
  const Upgrade upgrades[] = {
      {"2.1.0", "2.1.1", true},         {"2.1.0", "2.1.0", false},       {"2.1.0", "2.1.0.0", false},
      {"2.1.0", "2.2.0-beta.1", false}, {"2.1.0-beta.2", "2.1.0", true}, {"2.1.0", "2.0.9", false},
  };
  for (const Upgrade &u : upgrades) {
    SCOPED_TRACE(std::string(u.current) + " -> " + u.candidate);
    auto result = ProgramVersion::is_release_upgrade(u.current, u.candidate);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, u.upgrade);
  }
  // An unreadable version on either side is an error, not a plain "no upgrade".
  EXPECT_EQ(ProgramVersion::is_release_upgrade("2.1", "2.1.1").error(), kBad);
  EXPECT_EQ(ProgramVersion::is_release_upgrade("2.1", "nonsense").error(), kBad);
  EXPECT_EQ(ProgramVersion::is_release_upgrade("2.1.0", "nonsense").error(), kBad);

  EXPECT_TRUE(*ProgramVersion::matches_file_version("2.1.0", 2, 1, 0, 0));
  // The fourth file number has to be 0, as in the product version.
  EXPECT_FALSE(*ProgramVersion::matches_file_version("2.1.0", 2, 1, 0, 1));
  EXPECT_FALSE(*ProgramVersion::matches_file_version("2.1.0", 2, 1, 1, 0));
  // File versions are numbers only and can't express a beta, so the pre-release part is left out
  // of the comparison.
  EXPECT_TRUE(*ProgramVersion::matches_file_version("2.1.0-beta.1", 2, 1, 0, 0));
  EXPECT_EQ(ProgramVersion::matches_file_version("x", 2, 1, 0, 0).error(), kBad);
}

// The same file has two names here: the tests create it by its native path, and the code under
// test reads it by its Windows path.
class ProgramFileTest : public ::testing::Test {
 protected:
  std::string native(const std::string &name) { return root_.native("drives/C/" + name); }
  static std::string windows(const std::string &name) { return "C:\\" + name; }

  test_support::TemporarySystemRoot root_;
};

TEST_F(ProgramFileTest, ReadsProductInformationFromWindowsPrograms) {
  ASSERT_TRUE(root_.ok());
  using test_support::version_script;
  struct Case {
    const char *name;
    std::string script;
    const char *product;  // expected name, or nullptr for an error
    const char *error;
  };
  // The first table has a product name but no version. The reader must drop it as a whole and go
  // on to the second one; mixing the two would pair "Other" with 2.1.0.
  const std::string both_tables =
      "1 VERSIONINFO\nFILEVERSION 2,1,0,0\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n"
      "  BLOCK \"040904b0\"\n  BEGIN\n   VALUE \"ProductName\", \"Other\"\n  END\n"
      "  BLOCK \"040904e4\"\n  BEGIN\n   VALUE \"ProductName\", \"Varko\"\n   VALUE \"ProductVersion\", "
      "\"2.1.0\"\n"
      "  END\n END\nEND\n";
  // The rows go from good programs to ones that fail at each step. A table in an unexpected
  // language or an empty version counts as missing product information, a differing number such as
  // 2,1,0,3 against 2.1.0 as a mismatch, and a program without any version resource as unknown.
  // The beta row passes because its numbers 2,1,0,0 match 2.1.0.
  const Case cases[] = {
      {"plain.exe", version_script("2,1,0,0", "040904b0", "Varko", "2.1.0"), "Varko", nullptr},
      {"upper.exe", version_script("2,1,0,0", "000004b0", "VARKO", "2.1.0.0"), "VARKO", nullptr},
      {"beta.exe", version_script("2,1,0,0", "040904b0", "Varko", "2.1.0-beta.1"), "Varko", nullptr},
      {"fallback.exe", both_tables, "Varko", nullptr},
      {"chinese.exe", version_script("2,1,0,0", "080404b0", "Varko", "2.1.0"), nullptr,
       "程序缺少可识别的产品信息"},
      {"noversion.exe", version_script("2,1,0,0", "040904b0", "Varko", ""), nullptr,
       "程序缺少可识别的产品信息"},
      {"fourth.exe", version_script("2,1,0,3", "040904b0", "Varko", "2.1.0"), nullptr,
       "程序数字版本与产品版本不一致"},
      {"other.exe", version_script("2,1,1,0", "040904b0", "Varko", "2.1.0"), nullptr,
       "程序数字版本与产品版本不一致"},
      {"badtext.exe", version_script("2,1,0,0", "040904b0", "Varko", "2.1"), nullptr, "程序版本格式无效"},
      {"noresource.exe", "1 RCDATA\nBEGIN\n \"data\"\nEND\n", nullptr,
       "目录中存在无法识别的同名程序，拒绝覆盖"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test_support::make_pe_program(native(c.name), c.script));
    auto info = installation::files::read_program_version(windows(c.name));
    // A null product means that the row expects an error.
    if (c.product) {
      ASSERT_TRUE(info.has_value()) << info.error();
      EXPECT_EQ(info->product_name, c.product);
    } else {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error(), c.error);
    }
  }
  EXPECT_EQ(installation::files::read_program_version(windows("fallback.exe"))->product_version, "2.1.0");
  EXPECT_EQ(installation::files::read_program_version(windows("upper.exe"))->product_version, "2.1.0.0");
}

// One copy of the version resource per language, each in the language's
// own string table unless `table` names one, with the language as its
// product name ("lang-0804").
std::string multi_language_script(const std::vector<unsigned> &languages, const char *table = nullptr) {
  std::string script;
  for (unsigned language : languages) {
    char id[8], key[16];
    std::snprintf(id, sizeof id, "%04x", language);
    // A table key is the language followed by the code page, here 04b0 for Unicode, so 0x0804
    // gives "080404b0".
    std::snprintf(key, sizeof key, "%04x04b0", language);
    // A resource script wants the two parts of a language id: the low 10 bits are the primary
    // language and the rest is the sublanguage. 0x0804 becomes "LANGUAGE 4, 2".
    script +=
        "LANGUAGE " + std::to_string(language & 0x3FF) + ", " + std::to_string(language >> 10) + "\n" +
        test_support::version_script("2,1,0,0", table ? table : key, std::string("lang-") + id, "2.1.0");
  }
  return script;
}

// A program with its version resource in several languages is read as
// Windows reads it on a Chinese system: the UI language (zh-CN), then the
// neutral language, then US English, then the first one.
TEST_F(ProgramFileTest, ChoosesTheLanguageAsTheResourceLoaderOfAChineseSystemDoes) {
  ASSERT_TRUE(root_.ok());
  struct Case {
    std::vector<unsigned> languages;
    const char *chosen;
  };
  // Row by row the preferred language is taken away, so the next choice has to show. In the first
  // three rows the chosen language isn't the first one listed, which rules out a reader that
  // simply takes the first.
  const Case cases[] = {
      {{0x0001, 0x0409, 0x0804, 0x0c04}, "lang-0804"},
      {{0x0001, 0x0000, 0x0409, 0x0c04}, "lang-0000"},
      {{0x0001, 0x0407, 0x0409, 0x0c04}, "lang-0409"},
      {{0x0001, 0x0407, 0x0411}, "lang-0001"},
      {{0x0804}, "lang-0804"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chosen);
    // All copies use the English table key, so the table lookup succeeds whichever copy is loaded
    // and the product name reveals the choice.
    ASSERT_TRUE(
        test_support::make_pe_program(native("multi.exe"), multi_language_script(c.languages, "040904b0")));
    auto info = installation::files::read_program_version(windows("multi.exe"));
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->product_name, c.chosen);
  }
  // Each language in its own string table, as a system library carries
  // them: the English copy gives the product information.
  ASSERT_TRUE(test_support::make_pe_program(
      native("library.exe"),
      multi_language_script({0x0001, 0x0402, 0x0405, 0x0407, 0x0409, 0x040c, 0x0411})));
  // Neither zh-CN nor the neutral language is present, so US English is chosen, and its table
  // 040904b0 is one that the reader accepts.
  auto info = installation::files::read_program_version(windows("library.exe"));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->product_name, "lang-0409");
}

TEST_F(ProgramFileTest, ReadsTheVersionSectionOfElfPrograms) {
  ASSERT_TRUE(root_.ok());
  ASSERT_TRUE(test_support::make_elf_program(
      native("elf.exe"), "2.1.0.0", R"({"040904b0":{"ProductName":"Varko","ProductVersion":"2.1.0"}})"));
  auto info = installation::files::read_program_version(windows("elf.exe"));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->product_name, "Varko");
  EXPECT_EQ(info->product_version, "2.1.0");

  // A program without the section, a FIFO (never opened, so never waited
  // on) and a missing file are all unknown programs.
  ASSERT_EQ(::mkfifo(native("fifo.exe").c_str(), 0600), 0);
  // A copy of a real system program gives a valid ELF file that has no version section.
  std::ifstream source("/bin/true", std::ios::binary);
  std::ofstream(native("bare.exe"), std::ios::binary) << source.rdbuf();
  for (const char *name : {"bare.exe", "fifo.exe", "missing.exe"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(installation::files::read_program_version(windows(name)).error(),
              "目录中存在无法识别的同名程序，拒绝覆盖");
  }
}

// Some resource compilers count a string's units without its terminating
// NUL: the text then ends at the stored length, and its last character stays.
TEST_F(ProgramFileTest, AStringWithoutItsTerminatorKeepsItsLastCharacter) {
  ASSERT_TRUE(root_.ok());
  auto block = test_support::version_block(
      "2.1.0.0", R"({"040904b0":{"ProductName":"Varko","ProductVersion":"2.1.0"}})");
  ASSERT_FALSE(block.empty());
  // The same change is made to the name and to the version, so both texts are read without a
  // terminator.
  for (const std::u16string key : {u"ProductName", u"ProductVersion"}) {
    std::string bytes;
    // Builds the key as it stands in the block: UTF-16 with the low byte first, so each ASCII
    // letter is followed by a zero byte. The terminating NUL is included, so a longer key that
    // only begins the same way isn't found.
    for (char16_t unit : key + u'\0') bytes += {static_cast<char>(unit), '\0'};
    auto found = std::search(block.begin(), block.end(), bytes.begin(), bytes.end());
    ASSERT_NE(found, block.end());
    // A node starts with three 16-bit words, its length, the length of its value and its type, and
    // the key follows them; the node therefore begins 6 bytes before the key.
    std::size_t node = static_cast<std::size_t>(found - block.begin()) - 6;
    // "Varko" with its NUL is 6 units, so the stored length drops to 5. The low byte alone is
    // enough because such small values need no borrow. A reader that always cuts the last unit
    // would return "Vark".
    --block[node + 2];  // the value length, in units
  }
  ASSERT_TRUE(test_support::make_elf_program_with_block(native("short.exe"), block));
  auto info = installation::files::read_program_version(windows("short.exe"));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->product_name, "Varko");
  EXPECT_EQ(info->product_version, "2.1.0");
}

TEST_F(ProgramFileTest, TheBuiltProgramCarriesTheBuiltInVersion) {
  ASSERT_TRUE(root_.ok());
  // Looks for the section in the linked program itself, so a build that drops it is told apart
  // from a reader that can't find it.
  auto sections = test_support::run_program("/usr/bin/objdump", {"-h", test_support::broker_binary()});
  ASSERT_EQ(sections.exit_code, 0) << sections.standard_error;
  EXPECT_NE(sections.standard_output.find(" .varko.version "), std::string::npos);
  std::ifstream source(test_support::broker_binary(), std::ios::binary);
  ASSERT_TRUE(source.good());
  // The reader takes Windows paths, so the program is copied into the temporary drive C first.
  std::ofstream(native("varko-broker.exe"), std::ios::binary) << source.rdbuf();
  auto info = installation::files::read_program_version(windows("varko-broker.exe"));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->product_name, "Varko");
  // Compares with the constant and not with a fixed text, so the test keeps holding when the
  // version is raised, as long as the section and the constant change together.
  EXPECT_EQ(info->product_version, installation::kBuiltInVersion);
}

}  // namespace
