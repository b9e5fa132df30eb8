#include "support/ipc_fixtures.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace test_support {

namespace {

constexpr uid_t kServiceUid = 65010;

}  // namespace

IpcTestRoot::IpcTestRoot() {
  char pattern[] = "/run/varko-ipc-XXXXXX";
  char *made = ::mkdtemp(pattern);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp under /run failed";
    return;
  }
  path_ = made;
  // Service accounts must be able to reach the program and their records.
  std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

IpcTestRoot::~IpcTestRoot() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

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
  int fds[2];
  if (::pipe(fds) != 0) return "child failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string text = "child failed";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
      text = body();
    }
    [[maybe_unused]] auto wrote = ::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return text.empty() ? "child failed" : text;
}

std::string read_text_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace test_support
