/*
 * Builds the system root that pipe and process tests run in, plus the pieces they place there:
 * directories owned by another uid, a runnable copy of the service program, a listening socket.
 * Setup problems in directories and sockets are reported as gtest failures, so the test carries on
 * to its own checks, while the throwing std::filesystem calls end it with an exception.
 */
#include "support/ipc_fixtures.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/test_users.h"

namespace test_support {

namespace {

// Used as both uid and gid of the service account.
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
  // Without VARKO_BUILD_DIR the program is looked for in tools/ below the current directory.
  const char *build = std::getenv("VARKO_BUILD_DIR");
  std::filesystem::path source = std::filesystem::path(build ? build : ".") / "tools" / "varko_test_service";
  auto bin = path_ / "bin";
  std::filesystem::create_directories(bin);
  // Set explicitly because create_directories applies the umask; with 0077, for example, the
  // service account could not enter bin.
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

platform::UniqueFd listen_at(const std::filesystem::path &path, int backlog) {
  std::filesystem::create_directories(path.parent_path());
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // bind fails if anything already exists at the path, even a dead socket, so each call needs a
  // fresh one.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

std::string read_text_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace test_support
