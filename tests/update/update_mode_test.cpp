// The update mode end to end in a private system root: a staged ticket and
// a signed package of the fake installer, the caller check and the consent
// answered by the test, the installer really run from its verified file,
// and the program entry's exit code for each way a run ends.

#include "update/update_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts.h"
#include "platform/root.h"
#include "service/entry.h"
#include "support/release_keys.h"
#include "support/run_program.h"
#include "support/system_root.h"
#include "support/version_fixtures.h"
#include "support/xvfb.h"
#include "update/manifest.h"
#include "update/neighbours.h"
#include "update/package_signature.h"
#include "windows/protected_paths.h"
#include "windows/token_identity.h"

namespace {

using update::Manifest;

constexpr char kTicket[] = "3f2504e0-4f89-41d3-9a0c-0305e82c3399";
constexpr char kUpdateDir[] = "C:\\ProgramData\\VarkoBroker\\update";

// Holds up the first read of one file until `on_first_read` has run: a
// fanotify permission event stops the reader in the kernel, and the answer
// lets it go on. Every later read is let through at once.
class FirstReadTrap {
 public:
  FirstReadTrap(const std::string &path, std::function<void()> on_first_read)
      : on_first_read_(std::move(on_first_read)) {
    fanotify_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fanotify_, 0) << "fanotify_init: " << std::strerror(errno);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    if (fanotify_ < 0) return;
    EXPECT_EQ(::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()), 0);
    listener_ = std::thread([this] { listen(); });
  }
  ~FirstReadTrap() {
    if (listener_.joinable()) {
      EXPECT_EQ(::write(stop_[1], "x", 1), 1);
      listener_.join();
    }
    // Closing the group lets any reader still waiting go on.
    if (fanotify_ >= 0) ::close(fanotify_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  bool sprung() const { return sprung_; }

 private:
  void listen() {
    for (;;) {
      pollfd fds[2] = {{fanotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t n = ::read(fanotify_, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (!sprung_.exchange(true)) on_first_read_();
        fanotify_response answer{event->fd, FAN_ALLOW};
        EXPECT_EQ(::write(fanotify_, &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
        if (event->fd >= 0) ::close(event->fd);
      }
    }
  }

  std::function<void()> on_first_read_;
  int fanotify_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> sprung_{false};
  std::thread listener_;
};

// Members are public: the case table arranges each case on the fixture.
class UpdateModeTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(key_.ok());
    test_support::set_release_public_key(key_.public_key_base64());
    platform::VirtualAccount account;
    ASSERT_TRUE(platform::allocate_virtual_account("VarkoBroker", &account));
    auto sid = windows::service_account_sid();
    auto self = windows::process_identity();
    ASSERT_TRUE(sid && self);
    self_sid_ = self->sid;
    for (const char *dir : {"C:\\ProgramData\\VarkoBroker", kUpdateDir})
      ASSERT_TRUE(windows::create_protected_directory(dir, *sid));
    stage(package("2.1.1"));
    services_ = test_services();
  }
  void TearDown() override { test_support::set_release_public_key(""); }

  static std::string update_file(const std::string &name) {
    return platform::root_path("drives/C/ProgramData/VarkoBroker/update/" + name);
  }
  static std::string fake_file(const std::string &name) { return platform::root_path(name); }

  // The fake installer with a version section, signed by the release key.
  std::string package(const std::string &version) {
    const std::string path = scratch_.file("installer-" + version);
    EXPECT_TRUE(test_support::make_elf_program(
        path, version + ".0", R"({"040904b0":{"ProductName":"Varko","ProductVersion":")" + version + R"("}})",
        test_support::tool_binary("fake_installer")));
    return path;
  }

  // What a staging leaves: the record and the package, as the service writes them.
  void stage(const std::string &package_path, std::uint64_t expires_in = 300) {
    signature_ = key_.sign(package_path);
    test_support::write_file(update_file("installer.exe"), test_support::read_file(package_path));
    ASSERT_EQ(::chmod(update_file("installer.exe").c_str(), 0700), 0);
    auto now = update::unix_now();
    ASSERT_TRUE(now);
    write_record(Manifest{kTicket, self_sid_, signature_, *now + expires_in, 4321});
  }
  void write_record(const Manifest &record) {
    ASSERT_TRUE(update::commit_manifest(std::string(kUpdateDir) + "\\manifest.json", record, "x"));
  }
  Manifest record() const {
    auto parsed = Manifest::deserialize_for_service(test_support::read_file(update_file("manifest.json")));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : Manifest{};
  }

  update::UpdateModeServices test_services() {
    update::UpdateModeServices services;
    services.verify_caller = [this](std::uint32_t pid) -> common::Result<update::UpdateCaller> {
      verified_pid_ = pid;
      if (!caller_error_.empty()) return common::fail(caller_error_);
      return update::UpdateCaller{caller_sid_.empty() ? self_sid_ : caller_sid_, "linkedStandard", 7};
    };
    services.ask_consent = [this](std::string_view text, std::string_view title) {
      consent_asked_ = std::string(text);
      EXPECT_EQ(title, "Varko 安全更新");
      return consent_;
    };
    services.write_log = [this](const update::UpdateLogRecord &record) { log_.push_back(record); };
    services.release_through_service = [this](const std::string &ticket) -> common::Status {
      release_tickets_.push_back(ticket);
      return common::fail("无法连接 Varko 凭据服务（Windows 错误 2）");
    };
    services.pause = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); };
    return services;
  }

  // The same in a child process of its own, as each run of the program has
  // a display connection of its own.
  // `drive` answers what the child shows; when it cannot, the child is
  // killed rather than left waiting for an answer that never comes.
  int exit_code_in_child(const std::string &ticket, const std::function<bool()> &drive = {}) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(entry_exit_code(ticket));
    if (drive && !drive()) ::kill(child, SIGKILL);
    const std::optional<int> status = test_support::wait_for_child(child);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  // The program entry's exit code for `--update <ticket>` with these services.
  int entry_exit_code(const std::string &ticket) {
    service::Modes modes;
    modes.run_update_mode = [this](const std::string &t) {
      return update::run_update_mode_with(t, services_);
    };
    service::FailureOutput out;
    out.write_installer_result = [](const std::string &, const std::string &) {};
    out.write_standard_error = [this](const std::string &text) { error_text_ = text; };
    out.show_error_box = [](const std::string &) {};
    out.update_user_message = [](const std::string &text) { return text; };
    error_text_.clear();
    return service::run_entry({"--update", ticket}, modes, out);
  }

  test_support::TemporarySystemRoot root_;
  test_support::ScratchDirectory scratch_;
  test_support::MinisignKey key_;
  update::UpdateModeServices services_;
  std::string self_sid_;
  std::string signature_;
  std::string caller_error_;
  std::string caller_sid_;
  bool consent_ = true;
  std::string consent_asked_;
  std::uint32_t verified_pid_ = 0;
  std::vector<update::UpdateLogRecord> log_;
  std::vector<std::string> release_tickets_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::string error_text_;
};

TEST_F(UpdateModeTest, RunsTheVerifiedInstallerOnceAndReleasesTheTicket) {
  EXPECT_EQ(entry_exit_code(kTicket), 0) << error_text_;
  EXPECT_EQ(verified_pid_, 4321u);
  EXPECT_EQ(
      consent_asked_,
      "安装已验证签名的 Varko 更新？\n现有 SSH 连接将中断，更新完成后 Varko 将以当前用户的普通权限运行。");
  // The installer ran in the update directory with the record's caller.
  const std::string directory = update_file("");
  EXPECT_EQ(test_support::read_file(fake_file("fake-installer.log")),
            directory.substr(0, directory.size() - 1) + "\t/S\t/UPDATE\t/CALLERPID=4321\n");
  EXPECT_EQ(::access(update_file("claimed").c_str(), F_OK), 0);

  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].operation_id, kTicket);
  EXPECT_EQ(log_[0].phase, "installer_complete");
  EXPECT_EQ(log_[0].result, "success");
  EXPECT_EQ(log_[0].code, "ok");
  EXPECT_EQ(log_[0].caller_mode, "linkedStandard");
  EXPECT_EQ(log_[0].session, 7u);
  EXPECT_EQ(log_[0].exit_code, 0);
  EXPECT_FALSE(log_[0].detail);

  // The service could not be reached (three tries, two pauses of a second):
  // the record's owner releases it directly.
  EXPECT_EQ(release_tickets_, std::vector<std::string>(3, kTicket));
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(1)));
  EXPECT_EQ(record().expires, 0u);

  // The same ticket again: released, so stale.
  EXPECT_EQ(entry_exit_code(kTicket), 1);
  EXPECT_EQ(error_text_, "更新请求已失效");
}

TEST_F(UpdateModeTest, EachWayOfEndingHasItsTextAndExitCode) {
  struct Case {
    const char *name;
    std::function<void(UpdateModeTest &)> arrange;
    std::string text;
    int exit_code;
    bool installer_ran;
  };
  const std::string installer_failed = "安装程序未完成（退出码：3），请查看后台安装日志后重试";
  const std::vector<Case> cases = {
      {"declined", [](UpdateModeTest &t) { t.consent_ = false; }, "更新已取消", 2, false},
      {"caller exited", [](UpdateModeTest &t) { t.caller_error_ = "原调用进程已退出，请重新启动安装包"; },
       "原调用进程已退出，请重新启动安装包", 3, false},
      {"another user", [](UpdateModeTest &t) { t.caller_sid_ = "S-1-5-21-9-9-9-1234"; },
       "更新调用者身份已变化，请重新检查更新", 4, false},
      {"one byte changed",
       [](UpdateModeTest &) {
         std::string bytes = test_support::read_file(update_file("installer.exe"));
         bytes[bytes.size() / 2] ^= 1;
         test_support::write_file(update_file("installer.exe"), bytes);
       },
       "更新包发布签名验证失败", 5, false},
      {"installer fails",
       [](UpdateModeTest &) { test_support::write_file(fake_file("fake-installer.exit"), "3"); },
       installer_failed, 1, true},
      {"already claimed", [](UpdateModeTest &) { test_support::write_file(update_file("claimed"), ""); },
       "更新请求已使用", 1, false},
      {"expired a second ago",
       [](UpdateModeTest &t) {
         Manifest r = t.record();
         r.expires = *update::unix_now() - 1;
         t.write_record(r);
       },
       "更新请求已失效", 1, false},
      {"other ticket on record",
       [](UpdateModeTest &t) {
         Manifest r = t.record();
         r.ticket = "3F2504E0-4f89-41d3-9a0c-0305e82c3399";
         t.write_record(r);
       },
       "更新请求已失效", 1, false},
      {"same version", [](UpdateModeTest &t) { t.stage(t.package("2.1.0")); },
       "更新版本未高于已安装服务，拒绝降级或重放", 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    stage(package("2.1.1"));
    ::unlink(update_file("claimed").c_str());
    ::unlink(fake_file("fake-installer.log").c_str());
    ::unlink(fake_file("fake-installer.exit").c_str());
    consent_ = true;
    caller_error_.clear();
    caller_sid_.clear();
    log_.clear();
    c.arrange(*this);
    EXPECT_EQ(entry_exit_code(kTicket), c.exit_code);
    EXPECT_EQ(error_text_, c.text);
    EXPECT_EQ(::access(fake_file("fake-installer.log").c_str(), F_OK) == 0, c.installer_ran);
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_[0].result, "failure");
    EXPECT_EQ(log_[0].detail, c.text);
    EXPECT_EQ(log_[0].exit_code, 1);
    // Caller mode and session are known once the caller was verified.
    EXPECT_EQ(log_[0].caller_mode.has_value(), std::string(c.name) != "caller exited" &&
                                                   std::string(c.name) != "expired a second ago" &&
                                                   std::string(c.name) != "other ticket on record");
  }
}

TEST_F(UpdateModeTest, TheVersionIsReadFromTheFileWhoseSignatureWasChecked) {
  // A signed package that is not newer; once the update mode has begun to
  // read it, its name is given to a newer program nobody signed.
  stage(package("2.1.0"));
  const std::string unsigned_newer = fake_file("newer.exe");
  test_support::write_file(unsigned_newer, test_support::read_file(package("2.1.1")));
  FirstReadTrap trap(update_file("installer.exe"), [&] {
    EXPECT_EQ(::rename(unsigned_newer.c_str(), update_file("installer.exe").c_str()), 0);
  });
  EXPECT_EQ(entry_exit_code(kTicket), 1);
  EXPECT_TRUE(trap.sprung());
  EXPECT_EQ(error_text_, "更新版本未高于已安装服务，拒绝降级或重放");
  EXPECT_NE(::access(fake_file("fake-installer.log").c_str(), F_OK), 0);
}

// The package is read in pieces: checking one of the largest size takes a
// small part of its size in memory. The run happens in a child whose
// address space may grow by 64 MiB at most, a quarter of the package.
TEST_F(UpdateModeTest, ThePackageIsCheckedWithoutHoldingItInMemory) {
  const std::string path = update_file("installer.exe");
  test_support::write_file(path, test_support::read_file(package("2.1.1")));
  ASSERT_EQ(::truncate(path.c_str(), 0x10000000), 0);  // zeros after the program, stored sparse
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  signature_ = key_.sign(path);
  write_record(Manifest{kTicket, self_sid_, signature_, *update::unix_now() + 300, 4321});

  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, however it ends
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (64u << 20);
    const rlimit bound{limit, limit};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(90);
    try {
      ::_exit(entry_exit_code(kTicket));
    } catch (...) {
      ::_exit(91);  // out of memory, most likely
    }
  }
  const std::optional<int> status = test_support::wait_for_child(child);
  ASSERT_TRUE(status) << "still running at the limit";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(::access(fake_file("fake-installer.log").c_str(), F_OK), 0);
}

// minisign reads a signature file whose lines end in CRLF (as a copy on
// Windows may leave it), and so does the update.
TEST_F(UpdateModeTest, ASignatureFileWithWindowsLineEndsServes) {
  auto file = update::decode_base64_text(signature_);
  ASSERT_TRUE(file);
  std::string crlf;
  for (char c : *file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Manifest r = record();
  r.signature = test_support::base64(crlf);
  write_record(r);
  EXPECT_EQ(entry_exit_code(kTicket), 0) << error_text_;
}

TEST_F(UpdateModeTest, TheFileThatWasVerifiedIsTheOneThatRuns) {
  // While the consent box is open, the package's name is given to another
  // program (one that fails); what runs is still the verified file.
  services_.ask_consent = [](std::string_view, std::string_view) {
    const std::string path = update_file("installer.exe");
    EXPECT_EQ(::unlink(path.c_str()), 0);
    test_support::write_file(path, test_support::read_file("/bin/false"));
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
    return true;
  };
  EXPECT_EQ(entry_exit_code(kTicket), 0) << error_text_;
  EXPECT_EQ(::access(fake_file("fake-installer.log").c_str(), F_OK), 0);
}

// The lines reach the installation log of this build, caller mode and all.
TEST_F(UpdateModeTest, WritesItsLinesToTheInstallationLog) {
  services_.write_log = update::production_log_writer();
  caller_error_.clear();
  consent_ = false;
  EXPECT_EQ(entry_exit_code(kTicket), 2);
  std::string lines;
  const std::string logs = platform::root_path("drives/C/ProgramData/Varko/logs");
  for (const auto &entry : std::filesystem::directory_iterator(logs))
    lines += test_support::read_file(entry.path());
  EXPECT_NE(lines.find(std::string("operation_id=") + kTicket + " mode="), std::string::npos) << lines;
  EXPECT_NE(lines.find("caller_mode=linkedStandard session=7 exit_code=1"), std::string::npos) << lines;
}

// The clock is held, so that the second cannot turn between writing the
// record and reading it.
TEST_F(UpdateModeTest, ExpiringThisVerySecondIsStillValid) {
  const std::uint64_t now = *update::unix_now();
  services_.now = [now]() -> common::Result<std::uint64_t> { return now; };
  Manifest r = record();
  r.expires = now;
  write_record(r);
  EXPECT_EQ(entry_exit_code(kTicket), 0) << error_text_;
}

TEST_F(UpdateModeTest, WithoutARecordOwnerOnlyTheServiceMayRelease) {
  // Not a UUID: no record is read, so no local release; the release is still
  // asked of the service three times.
  EXPECT_EQ(entry_exit_code("not-a-ticket"), 1);
  EXPECT_EQ(error_text_, "更新请求无效");
  EXPECT_EQ(release_tickets_.size(), 3u);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_NE(log_[0].operation_id, "not-a-ticket");
  EXPECT_EQ(log_[1].phase, "ticket_release");
  EXPECT_EQ(log_[1].code, "ticket_release_failed");
  EXPECT_EQ(log_[1].detail, "服务释放失败：无法连接 Varko 凭据服务（Windows 错误 2）；直接释放结果：None");
}

TEST_F(UpdateModeTest, AFailedLocalReleaseIsLoggedInItsDebugForm) {
  // The installer leaves a record that no longer parses.
  test_support::write_file(scratch_.file("junk"), "{\"ticket\":");
  test_support::write_file(fake_file("fake-installer.copy"),
                           "copy\n" + scratch_.file("junk") + "\n" + update_file("manifest.json") + "\n");
  EXPECT_EQ(entry_exit_code(kTicket), 0) << error_text_;
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(
      log_[1].detail,
      "服务释放失败：无法连接 Varko 凭据服务（Windows 错误 2）；直接释放结果：Some(Err(\"更新状态无效\"))");
  EXPECT_EQ(log_[1].caller_mode, "linkedStandard");
}

TEST_F(UpdateModeTest, WithoutTheUpdateDirectoryTheProtectionCheckAnswers) {
  test_support::remove_tree(update_file(""));
  EXPECT_EQ(entry_exit_code(kTicket), 1);
  EXPECT_FALSE(error_text_.empty());
  EXPECT_EQ(verified_pid_, 0u);  // no record was read
}

// The consent box of this build on a private X server, answered with the
// keyboard as a person would: No holds the focus, so Return alone declines.
TEST_F(UpdateModeTest, TheConsentBoxIsAnsweredOnTheDisplay) {
  test_support::Xvfb x;
  ASSERT_TRUE(x.ok());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("XAUTHORITY", "/dev/null", 1);
  services_.ask_consent = update::UpdateModeServices::production().ask_consent;
  struct Case {
    const char *keys;
    int exit_code;
  };
  for (const Case &c : {Case{"Return", 2}, Case{"Tab Return", 0}}) {
    SCOPED_TRACE(c.keys);
    stage(package("2.1.1"));
    bool answered = false;
    const int exit_code = exit_code_in_child(kTicket, [&] {
      const std::string box = x.wait_for_window("VarkoBrokerMessageBox", std::chrono::seconds(20));
      answered = !box.empty() && x.wait_for_focus(box, std::chrono::seconds(10)) &&
                 x.run(std::string("xdotool key --delay 20 ") + c.keys).status == 0 &&
                 x.wait_until_gone("VarkoBrokerMessageBox", std::chrono::seconds(20));
      return answered;
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(exit_code, c.exit_code);
  }
  EXPECT_EQ(::access(fake_file("fake-installer.log").c_str(), F_OK), 0);
  ::unsetenv("DISPLAY");
  // Without a display the box answers No at once.
  stage(package("2.1.1"));
  ::unlink(update_file("claimed").c_str());
  EXPECT_EQ(entry_exit_code(kTicket), 2);
  EXPECT_EQ(error_text_, "更新已取消");
}

TEST(UpdateModeTextTest, ConsentAndInstallerTexts) {
  EXPECT_EQ(update::consent_text("alwaysElevated"),
            "安装已验证签名的 Varko 更新？\n现有 SSH 连接将中断。当前会话没有普通权限令牌，更新完成后 Varko "
            "仍会以管理员权限运行。");
  EXPECT_EQ(update::installer_failure_text(0xC0000005),
            "安装程序未完成（退出码：-1073741819），请查看后台安装日志后重试");
}

}  // namespace
