// What the installer learns of whether the service is registered: only a
// service that does not exist reads as "not registered"; any other failure
// to open it is its own error, so that no installer tells its caller to
// install what is there.

#include "service/service_query.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/service_root.h"

namespace {

TEST(ServiceQuery, OnlyAMissingServiceReadsAsNotRegistered) {
  test_support::ServiceRoot env;
  ASSERT_TRUE(env.ok());
  auto missing = service::service_registered();
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);

  // A registration the manager cannot read.
  const std::filesystem::path record = std::filesystem::path(env.root().path()) / "services" / "VarkoBroker";
  std::filesystem::create_directories(record);
  std::ofstream(record / "config") << "not a registration\n";
  ASSERT_EQ(::chmod((record / "config").c_str(), 0644), 0);
  auto unreadable = service::service_registered();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "无法访问服务（Windows 错误 13）");
  // The desktop's reading stays as it was: it cannot tell the two apart.
  EXPECT_EQ(service::open_service(0).error(), "Varko 凭据服务尚未安装，请运行 Windows 安装程序");
}

}  // namespace
