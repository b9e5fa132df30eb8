// The service's fixed places and the Windows error text.

#include "service/paths.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace {

// Compares the path helpers and the error text with exact literals, so a changed folder, file name
// or wording fails here.
TEST(ServicePaths, FixedPlacesUnderTheKnownFolders) {
  EXPECT_EQ(*service::service_data_dir(), "C:\\ProgramData\\VarkoBroker");
  EXPECT_EQ(*service::installed_broker_path(), "C:\\Program Files\\Varko\\varko-broker.exe");
  EXPECT_EQ(*service::installed_update_helper_path(),
            "C:\\Program Files\\Varko\\varko-update-helper-2.1.0.exe");
  EXPECT_EQ(*service::known_folder_path(service::KnownFolderId::UserProfiles), "C:\\Users");
}

TEST(ServicePaths, ParentOfAWindowsPath) {
  // The parent of a file directly under the drive keeps its backslash, because a bare C: means
  // that drive's current directory. A name with no separator, or with only a leading one, has no
  // parent.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"C:\\Program Files\\Varko\\varko-broker.exe", "C:\\Program Files\\Varko"},
      {"C:\\varko-broker.exe", "C:\\"},
      {"C:/a/b", "C:/a"},
      {"varko-broker.exe", std::nullopt},
      {"\\x", std::nullopt},
  };
  for (const auto &[path, parent] : cases) EXPECT_EQ(service::windows_parent(path), parent) << path;
}

TEST(ServicePaths, LastErrorMessageCarriesTheCodeInItsFixedForm) {
  platform::set_last_error(5);
  EXPECT_EQ(service::last_error_message("无法配置服务"), "无法配置服务（Windows 错误 5）");
  // With all 32 bits set the code must print as unsigned 4294967295; a signed conversion would
  // give -1.
  platform::set_last_error(0xFFFFFFFFu);
  EXPECT_EQ(service::last_error_message("无法卸载服务"), "无法卸载服务（Windows 错误 4294967295）");
}

}  // namespace
