#include "support/ipc_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/test_users.h"

namespace test_support {

namespace {

constexpr uid_t kServiceUid = 65010;

}  // namespace

IpcTestRoot::IpcTestRoot() : path_(root_.path()) {}

std::filesystem::path IpcTestRoot::owned_dir(const std::string &name, uid_t uid) const {
  auto dir = path_ / name;
  std::filesystem::create_directories(dir);
  if (::chown(dir.c_str(), uid, uid) != 0) ADD_FAILURE() << "chown " << dir;
  return dir;
}

std::filesystem::path IpcTestRoot::install_test_service() const {
  const char *build = std::getenv("VARKO_BUILD_DIR");
  std::filesystem::path source = std::filesystem::path(build ? build : ".") / "tools" / "varko_test_service";
  auto bin = path_ / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::permissions(bin, std::filesystem::perms(0755));
  auto target = bin / "varko_test_service";
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms(0755));
  return target;
}

platform::AccountSpec ipc_service_account() {
  platform::AccountSpec account;
  account.uid = kServiceUid;
  account.gid = kServiceUid;
  account.name = "NT SERVICE\\VarkoBroker";
  return account;
}

std::string run_as_uid(uid_t uid, const std::function<std::string()> &body) {
  ChildIdentity identity;
  identity.uid = uid;
  identity.gid = uid;
  return run_in_child(identity, body);
}

std::string read_text_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace test_support
