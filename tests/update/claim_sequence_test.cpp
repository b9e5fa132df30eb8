// One update after another, with every party under its own account: the
// service stages packages as its virtual account, the update mode runs as
// root (as an administrator starts it) and claims the ticket, and the next
// staging, by the same desktop user or by another, must find the update
// directory as the service can use it, however the run before ended.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/root.h"
#include "support/process_hold.h"
#include "support/release_keys.h"
#include "support/run_program.h"
#include "support/socket_pair.h"
#include "support/system_root.h"
#include "support/test_users.h"
#include "support/version_fixtures.h"
#include "update/manifest.h"
#include "update/staging.h"
#include "update/update_mode.h"
#include "windows/protected_paths.h"
#include "windows/token_identity.h"

// g++ 12 reports the coroutine frame's own aligned new and sized delete as
// a mismatch once it inlines them here; they are Boost.Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using protocol::testing::Socket;
using protocol::testing::SocketPair;

constexpr char kDataDir[] = "C:\\ProgramData\\VarkoBroker";
constexpr char kManifest[] = "C:\\ProgramData\\VarkoBroker\\update\\manifest.json";
constexpr int kPeerLimitMs = static_cast<int>(std::chrono::milliseconds(test_support::kPeerLimit).count());
constexpr char kUnreachable[] = "无法连接 Varko 凭据服务（Windows 错误 2）";

// How the run before the next staging ended.
enum class RunEnd {
  kReleasedByTheService,   // the installer ended; the service released the ticket
  kReleasedLocally,        // the installer ended; the service could not be reached
  kKilledWhileInstalling,  // the update mode was killed while its installer ran
};

struct Case {
  const char *name;
  RunEnd end;
  bool next_by_another_user;
};

// The desktop's side of a staging: the package, then whatever comes back.
asio::awaitable<bool> send_package(Socket &pipe, const std::string &package) {
  auto [written, n] =
      co_await asio::async_write(pipe, asio::buffer(package), asio::as_tuple(asio::use_awaitable));
  std::array<char, 4096> answer{};
  for (;;) {
    auto [error, got] =
        co_await pipe.async_read_some(asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (error) break;
  }
  co_return !written && n == package.size();
}

asio::awaitable<common::Status> stage(Socket &pipe, windows::TokenIdentity caller, std::uint64_t size,
                                      std::string signature) {
  common::Status staged = co_await update::stage_update(pipe, caller, size, signature);
  pipe.close();  // the desktop reads to the end
  co_return staged;
}

class ClaimSequenceTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(key_.ok());
    ASSERT_TRUE(owner_.ok() && other_.ok());
    ASSERT_TRUE(platform::allocate_virtual_account("VarkoBroker", &account_));
    auto sid = windows::service_account_sid();
    ASSERT_TRUE(sid);
    // What --install leaves: the service's data directory, with no update
    // directory yet (the first staging makes it as the service).
    ASSERT_TRUE(windows::create_protected_directory(kDataDir, *sid));
    test_support::set_release_public_key(key_.public_key_base64());
    const std::string path = scratch_.file("installer");
    ASSERT_TRUE(test_support::make_elf_program(
        path, "2.1.1.0", R"({"040904b0":{"ProductName":"Varko","ProductVersion":"2.1.1"}})",
        test_support::tool_binary("fake_installer")));
    package_ = test_support::read_file(path);
    signature_ = key_.sign(path);
  }
  void TearDown() override { test_support::set_release_public_key(""); }

  static std::string update_file(const std::string &name) {
    return platform::root_path("drives/C/ProgramData/VarkoBroker/update/" + name);
  }
  static std::string sid_of(const test_support::TestUser &user) {
    std::string sid;
    EXPECT_TRUE(platform::sid_for_uid(user.uid(), &sid));
    return sid;
  }
  test_support::ChildIdentity service() const {
    return {std::nullopt, account_.uid, account_.gid, {account_.gid}};
  }

  // A staging for `user`'s desktop, served by the staging code running as
  // the service's account: "staged" with the ticket, or the refusal.
  std::string stage_for(const test_support::TestUser &user) {
    const windows::TokenIdentity caller{sid_of(user), false};
    return test_support::run_in_child(service(), [&] {
      SocketPair pair;
      auto sent = pair.spawn(send_package(pair.client, package_));
      auto staged = pair.spawn(stage(pair.service, caller, package_.size(), signature_));
      pair.run_all();
      if (!**staged) return (*staged)->error();
      auto record =
          update::Manifest::deserialize_for_service(test_support::read_file(update_file("manifest.json")));
      if (!record || !**sent) return std::string("staged, but the record or the transfer is wrong");
      return "staged " + record->ticket;
    });
  }

  // The release that the service makes for the owner's request.
  common::Status release_by_service(const std::string &ticket) {
    const std::string owner = sid_of(owner_);
    const std::string refusal = test_support::run_in_child(service(), [&] {
      auto released = update::release_ticket(kManifest, owner, ticket);
      return released ? std::string() : released.error();
    });
    if (refusal.empty()) return common::ok();
    return common::fail(refusal);
  }

  // The update mode as root; the test answers the consent box and vouches
  // for the desktop that staged the update.
  update::UpdateModeServices update_mode(bool service_reachable) {
    update::UpdateModeServices services;
    services.verify_caller = [this](std::uint32_t) -> common::Result<update::UpdateCaller> {
      return update::UpdateCaller{sid_of(owner_), "linkedStandard", 1};
    };
    services.ask_consent = [](std::string_view, std::string_view) { return true; };
    services.write_log = [](const update::UpdateLogRecord &) {};
    services.release_through_service = [this, service_reachable](const std::string &ticket) {
      return service_reachable ? release_by_service(ticket) : common::Status(common::fail(kUnreachable));
    };
    services.pause = [](std::chrono::milliseconds) {};
    return services;
  }

  // The ticket runs out while a run holds the record: the service's account
  // rewrites it where it lies, as the run has read it already.
  void expire_in_place() {
    const std::string written = test_support::run_in_child(service(), [] {
      auto record =
          update::Manifest::deserialize_for_service(test_support::read_file(update_file("manifest.json")));
      auto now = update::unix_now();
      if (!record || !now) return std::string("no record");
      record->expires = *now - 1;
      auto bytes = update::Manifest::to_json(*record);
      if (!bytes) return std::string("not encoded");
      test_support::write_file(update_file("manifest.json"), std::string(bytes->begin(), bytes->end()));
      return std::string("expired");
    });
    ASSERT_EQ(written, "expired");
  }

  // The update mode in a child of its own, killed once its installer runs;
  // the installer is then let go and waited for.
  void kill_while_installing(const std::string &ticket) {
    test_support::ProcessHold hold(platform::root_path("fake-installer.hold"));
    ASSERT_TRUE(hold.ok());
    const pid_t run = ::fork();
    if (run == 0) ::_exit(update::run_update_mode_with(ticket, update_mode(true)) ? 0 : 1);
    const std::optional<pid_t> held = hold.wait_held();
    ASSERT_TRUE(held) << "the installer did not start";
    const int installer = static_cast<int>(::syscall(SYS_pidfd_open, *held, 0));
    ASSERT_GE(installer, 0);
    // While it lives no one stages in its place, also once its ticket has
    // run out: it holds the package.
    EXPECT_EQ(stage_for(other_), "已有待确认更新，请完成更新或五分钟后重试");
    expire_in_place();
    EXPECT_EQ(stage_for(other_), "更新正在安装，请稍后重试");
    ASSERT_EQ(::kill(run, SIGKILL), 0);
    const std::optional<int> status = test_support::wait_for_child(run);
    ASSERT_TRUE(status && WIFSIGNALED(*status));
    hold.release();  // the installer ends
    pollfd ended{installer, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, kPeerLimitMs), 1) << "the installer did not end";
    ::close(installer);
  }

  test_support::TemporarySystemRoot root_;
  test_support::ScratchDirectory scratch_;
  test_support::MinisignKey key_;
  test_support::TestUser owner_;
  test_support::TestUser other_;
  platform::VirtualAccount account_;
  std::string package_;
  std::string signature_;
};

TEST_P(ClaimSequenceTest, TheNextStagingFollowsTheUpdateHoweverItEnded) {
  const Case &c = GetParam();
  const std::string first = stage_for(owner_);
  ASSERT_EQ(first.rfind("staged ", 0), 0u) << first;
  const std::string ticket = first.substr(7);

  if (c.end == RunEnd::kKilledWhileInstalling) {
    ASSERT_NO_FATAL_FAILURE(kill_while_installing(ticket));
    // Nothing released the ticket; its owner asks the service to.
    EXPECT_TRUE(release_by_service(ticket));
  } else {
    const common::Status run =
        update::run_update_mode_with(ticket, update_mode(c.end == RunEnd::kReleasedByTheService));
    EXPECT_TRUE(run) << run.error();
  }
  ASSERT_EQ(::access(update_file("claimed").c_str(), F_OK), 0);
  auto record =
      update::Manifest::deserialize_for_service(test_support::read_file(update_file("manifest.json")));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->expires, 0u);
  EXPECT_NE(::access(update_file("manifest.pending").c_str(), F_OK), 0);

  // No desktop user may open any of the files, so none can hold them.
  for (const char *name : {"manifest.json", "installer.exe", "claimed"}) {
    const std::string opened = test_support::run_in_child(
        {other_.uid(), other_.uid(), other_.gid(), other_.groups()}, [path = update_file(name)] {
          const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) return std::string(std::strerror(errno));
          ::close(fd);
          return std::string("opened");
        });
    EXPECT_EQ(opened, std::strerror(EACCES)) << name;
  }

  const std::string next = stage_for(c.next_by_another_user ? other_ : owner_);
  ASSERT_EQ(next.rfind("staged ", 0), 0u) << next;
  EXPECT_NE(next.substr(7), ticket);
  EXPECT_NE(::access(update_file("claimed").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Update, ClaimSequenceTest,
    ::testing::Values(Case{"ReleasedByTheServiceSameUser", RunEnd::kReleasedByTheService, false},
                      Case{"ReleasedByTheServiceOtherUser", RunEnd::kReleasedByTheService, true},
                      Case{"ReleasedLocallySameUser", RunEnd::kReleasedLocally, false},
                      Case{"ReleasedLocallyOtherUser", RunEnd::kReleasedLocally, true},
                      Case{"KilledWhileInstallingSameUser", RunEnd::kKilledWhileInstalling, false},
                      Case{"KilledWhileInstallingOtherUser", RunEnd::kKilledWhileInstalling, true}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
