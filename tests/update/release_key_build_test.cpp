// The build itself refuses a release key that no update could ever pass:
// small projects include the build's key check and are configured as a
// publisher's build would be.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/release_keys.h"
#include "support/run_program.h"
#include "support/store_fixtures.h"
#include "update/package_signature.h"

namespace {

// Configures a project whose CMakeLists.txt ends with `body`.
test_support::ProgramRun configure(const std::string &project, const std::string &body) {
  std::filesystem::create_directories(project);
  const std::string source = test_support::source_directory();
  test_support::write_file(project + "/CMakeLists.txt",
                           "cmake_minimum_required(VERSION 3.25)\n"
                           "project(release_key_check CXX)\n"
                           // Only the library the check needs, declared as the build declares it.
                           "find_package(PkgConfig REQUIRED)\n"
                           "pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)\n"
                           "add_library(varko::sodium INTERFACE IMPORTED)\n"
                           "target_link_libraries(varko::sodium INTERFACE PkgConfig::sodium)\n"
                           "include(" +
                               source + "/cmake/release_key.cmake)\n" + body);
  return test_support::run_program("/usr/bin/cmake", {"-S", project, "-B", project + "/build"},
                                   {{"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(300));
}

TEST(ReleaseKeyBuildTest, OnlyAMinisignPublicKeyConfigures) {
  test_support::MinisignKey release;
  ASSERT_TRUE(release.ok());
  auto key_file = update::decode_base64_text(release.public_key_base64());
  ASSERT_TRUE(key_file);
  std::string crlf;
  for (char c : *key_file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string key_line = key_file->substr(key_file->find('\n') + 1);

  struct Case {
    const char *name;
    std::string key;
    std::string problem;  // empty: a usable key
  };
  const std::vector<Case> cases = {
      {"as minisign wrote it", release.public_key_base64(), ""},
      {"with CRLF line ends", test_support::base64(crlf), ""},
      {"not Base64", "bm90IGEga2V5!", "发布签名编码无效"},
      {"Base64 of some text", test_support::base64("untrusted comment: x\nhello\n"), "发布公钥无效"},
      {"the key line alone", test_support::base64(key_line), "发布公钥无效"},
      {"empty", "", "发布公钥无效"},
  };
  // One project judges every key, then shows that a refused key stops the
  // configuration.
  std::string body;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    body += "varko_release_key_problem([==[" + cases[i].key + "]==] problem)\n";
    body += "message(STATUS \"case " + std::to_string(i) + ": [${problem}]\")\n";
  }
  body += "varko_check_release_key([==[" + cases[3].key + "]==])\n";
  body += "message(STATUS \"went on after a refused key\")\n";
  test_support::ScratchDirectory scratch;
  const test_support::ProgramRun run = configure(scratch.file("project"), body);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string line = "case " + std::to_string(i) + ": [" + cases[i].problem + "]";
    EXPECT_NE(run.standard_output.find(line), std::string::npos) << run.standard_output << run.standard_error;
  }
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(run.standard_output.find("went on after a refused key"), std::string::npos);
  EXPECT_NE(run.standard_error.find("VARKO_RELEASE_PUBLIC_KEY is not the Base64"), std::string::npos)
      << run.standard_error;
  EXPECT_NE(run.standard_error.find("发布公钥无效"), std::string::npos) << run.standard_error;
}

}  // namespace
