// The version check of an update package, on ELF programs whose version
// section the build's own generator made.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "support/release_keys.h"
#include "support/system_root.h"
#include "support/version_fixtures.h"
#include "update/package_version.h"

namespace {

std::string tables(const std::string &name, const std::string &version) {
  return R"({"040904b0":{"ProductName":")" + name + R"(","ProductVersion":")" + version + R"("}})";
}

common::Status check(const std::string &windows_path) {
  platform::FileHandle package;
  EXPECT_TRUE(platform::open_file_deny_write(windows_path, &package));
  return update::verify_package_version(package);
}

TEST(PackageVersionTest, OnlyTheProductsOwnStrictlyNewerReleasePasses) {
  test_support::TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  struct Case {
    const char *name;
    std::string file_version;
    std::string product_name;
    std::string product_version;
    std::string error;  // empty: passes
  };
  const std::string refused = "更新版本未高于已安装服务，拒绝降级或重放";
  const std::vector<Case> cases = {
      {"newer patch", "2.1.1.0", "Varko", "2.1.1", ""},
      {"newer major", "3.0.0.0", "Varko", "3.0.0", ""},
      {"same version", "2.1.0.0", "Varko", "2.1.0", refused},
      {"older", "2.0.9.0", "Varko", "2.0.9", refused},
      {"pre-release", "2.2.0.0", "Varko", "2.2.0-beta.1", refused},
      {"name in lower case", "2.1.1.0", "varko", "2.1.1", refused},
      {"another product", "9.0.0.0", "Other", "9.0.0", refused},
      // The reader refuses a product version that its numbers do not match
      // before the update's own checks run.
      {"file version disagrees", "2.1.1.1", "Varko", "2.1.1", "程序数字版本与产品版本不一致"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "pkg" + std::to_string(n++) + ".exe";
    ASSERT_TRUE(test_support::make_elf_program(root.native("drives/C/" + name), c.file_version,
                                               tables(c.product_name, c.product_version)));
    auto checked = check("C:\\" + name);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
  // Without any version section the reader's own text is the answer.
  test_support::write_file(root.native("drives/C/plain.exe"), test_support::read_file("/bin/true"));
  EXPECT_EQ(check("C:\\plain.exe").error(), "目录中存在无法识别的同名程序，拒绝覆盖");
}

}  // namespace
