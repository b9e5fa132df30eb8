// Staging an update package over the pipe: the real connection handler on a
// local socket, packages made with the build's version generator and signed
// by the real minisign tool.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common/uuid.h"
#include "handler_harness.h"
#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/unique_fd.h"
#include "protocol/envelope.h"
#include "support/release_keys.h"
#include "support/run_program.h"
#include "support/version_fixtures.h"
#include "update/manifest.h"
#include "update/package_signature.h"
#include "update/update_mode.h"

namespace handler_test {
namespace {

using protocol::Request;
using protocol::Response;

// Every response frame in the bytes, in order; stops at the first that
// does not decode.
std::vector<Response> frames_in(const std::string &bytes) {
  std::vector<Response> out;
  std::size_t at = 0;
  while (bytes.size() - at >= protocol::FRAME_HEADER_BYTES) {
    std::array<std::uint8_t, protocol::FRAME_HEADER_BYTES> header{};
    std::memcpy(header.data(), bytes.data() + at, header.size());
    auto length = protocol::body_length(header);
    if (!length || bytes.size() - at - header.size() < *length) break;
    auto body = std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()) + at + header.size(), *length);
    auto response = protocol::decode_response_body(body);
    if (!response) break;
    out.push_back(std::move(*response));
    at += header.size() + *length;
  }
  return out;
}

// A client that stays connected until the test lets go of it.
platform::UniqueFd open_client(const std::string &path, const std::string &bytes) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  timeval limit{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// Exactly one response frame, read to its end.
std::optional<Response> read_frame(const platform::UniqueFd &fd) {
  std::string bytes;
  std::size_t wanted = protocol::FRAME_HEADER_BYTES;
  while (bytes.size() < wanted) {
    char buffer[4096];
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, wanted - bytes.size()));
    if (n <= 0) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() == protocol::FRAME_HEADER_BYTES) {
      std::array<std::uint8_t, protocol::FRAME_HEADER_BYTES> header{};
      std::memcpy(header.data(), bytes.data(), header.size());
      auto length = protocol::body_length(header);
      if (!length) return std::nullopt;
      wanted += *length;
    }
  }
  return single_response(bytes);
}

std::string tables(const std::string &version) {
  return R"({"040904b0":{"ProductName":"Varko","ProductVersion":")" + version + R"("}})";
}

service::HandlerLimits staging_limits(std::chrono::milliseconds transfer) {
  service::HandlerLimits limits = test_limits();
  limits.staging.transfer = transfer;
  return limits;
}

class UpdateStagingTest : public ::testing::Test {
 protected:
  // Short enough that a silent client ends quickly.
  explicit UpdateStagingTest(std::chrono::milliseconds transfer = std::chrono::milliseconds(400))
      : harness_(staging_limits(transfer)) {}

  void SetUp() override {
    ASSERT_TRUE(harness_.ok());
    ASSERT_TRUE(key_.ok());
    // The update directory is checked for the service's own account.
    ASSERT_TRUE(platform::allocate_virtual_account("VarkoBroker", &account_));
    test_support::set_release_public_key(key_.public_key_base64());
    package_ = make_package("2.1.1", "2.1.1.0", &signature_);
  }
  void TearDown() override { test_support::set_release_public_key(""); }

  std::string make_package(const std::string &version, const std::string &file_version,
                           std::string *signature, const std::string &program = "/bin/true") {
    const std::string path = scratch_.file("package-" + version);
    EXPECT_TRUE(test_support::make_elf_program(path, file_version, tables(version), program));
    *signature = key_.sign(path);
    return test_support::read_file(path);
  }
  static std::string update_file(const std::string &name) {
    return platform::root_path("drives/C/ProgramData/VarkoBroker/update/" + name);
  }
  static std::string update_file_windows(const std::string &name) {
    return "C:\\ProgramData\\VarkoBroker\\update\\" + name;
  }

  std::string begin(const std::string &package, const std::string &signature) const {
    return frame_of(Request{Request::BeginUpdate{package.size(), signature}}) + package;
  }
  // Stages a package over the pipe; its ticket, or empty with a failure.
  std::string stage_ticket(const std::string &package, const std::string &signature) {
    auto frames = frames_in(harness_.exchange(begin(package, signature)));
    if (frames.size() != 2 || !std::holds_alternative<Response::Staged>(frames[1].value)) {
      ADD_FAILURE() << "not staged: " << (frames.empty() ? "no answer" : error_text(frames.back()));
      return "";
    }
    return std::get<Response::Staged>(frames[1].value).ticket;
  }
  // A staging refused before it asks for the package: only the request is sent.
  std::string staging_refusal(const std::string &package, const std::string &signature) {
    auto frames =
        frames_in(harness_.exchange(frame_of(Request{Request::BeginUpdate{package.size(), signature}})));
    return frames.empty() ? "no answer" : error_text(frames.back());
  }
  std::string release_refusal(const std::string &ticket) {
    auto answer = harness_.ask(Request{Request::ReleaseUpdate{ticket}});
    if (answer && std::holds_alternative<Response::Complete>(answer->value)) return "";
    return answer ? error_text(answer) : "no answer";
  }

  // The update mode as this test's user runs it, releasing through this
  // service; `while_asked` runs while the consent box is open.
  update::UpdateModeServices update_mode(std::function<void()> while_asked = {}) {
    update::UpdateModeServices services;
    services.verify_caller = [this](std::uint32_t) -> common::Result<update::UpdateCaller> {
      return update::UpdateCaller{harness_.self_sid(), "linkedStandard", 1};
    };
    services.ask_consent = [while_asked](std::string_view, std::string_view) {
      if (while_asked) while_asked();
      return true;
    };
    services.write_log = [](const update::UpdateLogRecord &) {};
    services.release_through_service = [this](const std::string &ticket) -> common::Status {
      const std::string refusal = release_refusal(ticket);
      if (refusal.empty()) return common::ok();
      return common::fail(refusal);
    };
    services.pause = [](std::chrono::milliseconds) {};
    return services;
  }

  update::Manifest manifest() const {
    auto record =
        update::Manifest::deserialize_for_service(test_support::read_file(update_file("manifest.json")));
    EXPECT_TRUE(record);
    return record ? *record : update::Manifest{};
  }

  HandlerHarness harness_;
  test_support::ScratchDirectory scratch_;
  test_support::MinisignKey key_;
  platform::VirtualAccount account_;
  std::string package_;
  std::string signature_;
};

TEST_F(UpdateStagingTest, StagesASignedNewerPackageAndAnswersItsTicket) {
  // The package follows the request at once, before Ready is read: the
  // bytes wait in the pipe.
  auto frames = frames_in(harness_.exchange(begin(package_, signature_)));
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<Response::Ready>(frames[0].value));
  EXPECT_EQ(std::get<Response::Ready>(frames[0].value).version, 2u);
  ASSERT_TRUE(std::holds_alternative<Response::Staged>(frames[1].value)) << error_text(frames[1]);
  const std::string ticket = std::get<Response::Staged>(frames[1].value).ticket;
  auto outcome = harness_.next_outcome();
  ASSERT_TRUE(outcome && *outcome);

  const update::Manifest record = manifest();
  EXPECT_EQ(record.ticket, ticket);
  EXPECT_TRUE(common::is_uuid(ticket));
  EXPECT_EQ(record.owner, harness_.self_sid());
  EXPECT_EQ(record.signature, signature_);
  EXPECT_EQ(record.caller_pid, static_cast<std::uint32_t>(::getpid()));
  auto now = update::unix_now();
  ASSERT_TRUE(now);
  EXPECT_GE(record.expires, *now + 299);
  EXPECT_LE(record.expires, *now + 300);
  EXPECT_EQ(test_support::read_file(update_file("installer.exe")), package_);
  // The service's own files; the record is the service account's whoever
  // writes it (the update mode may release it as root).
  for (auto [name, mode, owner] : {std::tuple{"installer.exe", 0700u, ::geteuid()},
                                   std::tuple{"manifest.json", 0600u, uid_t{account_.uid}}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(update_file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
    EXPECT_EQ(st.st_uid, owner) << name;
  }
  EXPECT_NE(::access(update_file("manifest.pending").c_str(), F_OK), 0);
  // The service must be able to make the directory itself: it owns it.
  struct stat dir {};
  ASSERT_EQ(::lstat(update_file("").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_uid, account_.uid);

  // A valid ticket blocks the next staging until it is released.
  EXPECT_EQ(error_text(frames_in(harness_.exchange(begin(package_, signature_))).back()),
            "已有待确认更新，请完成更新或五分钟后重试");
  EXPECT_EQ(error_text(harness_.ask(Request{Request::ReleaseUpdate{"3f2504e0-4f89-41d3-9a0c-0305e82c3399"}})),
            "更新请求已失效");
  // Only the user who staged it may release it through the service.
  test_support::TestUser stranger;
  ASSERT_TRUE(stranger.ok());
  EXPECT_EQ(error_text(harness_.ask_as(desktop_of(stranger), Request{Request::ReleaseUpdate{ticket}})),
            "更新请求已失效");
  EXPECT_EQ(manifest().expires, record.expires);
  auto released = harness_.ask(Request{Request::ReleaseUpdate{ticket}});
  ASSERT_TRUE(released && std::holds_alternative<Response::Complete>(released->value))
      << error_text(released);
  EXPECT_EQ(manifest().expires, 0u);

  // A released ticket lets a new staging clear every old file first.
  test_support::write_file(update_file("claimed"), "");
  ASSERT_EQ(::chmod(update_file("claimed").c_str(), 0600), 0);
  frames = frames_in(harness_.exchange(begin(package_, signature_)));
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<Response::Staged>(frames[1].value)) << error_text(frames[1]);
  EXPECT_NE(std::get<Response::Staged>(frames[1].value).ticket, ticket);
  EXPECT_NE(::access(update_file("claimed").c_str(), F_OK), 0);
}

TEST_F(UpdateStagingTest, RefusesPackagesThatAreNotSignedNewerReleases) {
  std::string old_signature;
  const std::string old_package = make_package("2.1.0", "2.1.0.0", &old_signature);
  std::string other_signature = signature_;
  test_support::MinisignKey other;
  ASSERT_TRUE(other.ok());
  const std::string path = scratch_.file("package-2.1.1");
  other_signature = other.sign(path);
  struct Case {
    const char *name;
    std::string package;
    std::string signature;
    const char *error;
  };
  const std::vector<Case> cases = {
      {"other key", package_, other_signature, "更新包发布签名验证失败"},
      {"same version", old_package, old_signature, "更新版本未高于已安装服务，拒绝降级或重放"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(update_file("manifest.json").c_str());  // the failed one's ticket would block the next
    auto frames = frames_in(harness_.exchange(begin(c.package, c.signature)));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Response::Ready>(frames[0].value));
    EXPECT_EQ(error_text(frames[1]), c.error);
    // Refused after it was written; nothing is rolled back.
    EXPECT_EQ(test_support::read_file(update_file("installer.exe")), c.package);
    auto outcome = harness_.next_outcome();
    ASSERT_TRUE(outcome);
  }
}

TEST_F(UpdateStagingTest, LimitsOnSizeAndSignature) {
  struct Case {
    const char *name;
    std::uint64_t size;
    std::size_t signature_bytes;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"empty package", 0, 10, false},
      {"one byte over", 268435457, 10, false},
      {"signature one byte over", 10, 4097, false},
      {"largest package", 268435456, 10, true},
      {"largest signature", 10, 4096, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(update_file("manifest.json").c_str());
    ::unlink(update_file("installer.exe").c_str());
    const std::string request =
        frame_of(Request{Request::BeginUpdate{c.size, std::string(c.signature_bytes, 'A')}});
    auto frames = frames_in(harness_.exchange(request));  // then silent: the short transfer limit ends it
    ASSERT_FALSE(frames.empty());
    if (c.admitted) {
      EXPECT_TRUE(std::holds_alternative<Response::Ready>(frames[0].value));
      EXPECT_EQ(error_text(frames.back()), "更新传输超时");
    } else {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(error_text(frames[0]), "更新包超过大小限制");
    }
    ASSERT_TRUE(harness_.next_outcome());
  }
}

// A transfer that stays open while the test looks at the other requests.
class UpdateStagingHeldTest : public UpdateStagingTest {
 protected:
  UpdateStagingHeldTest() : UpdateStagingTest(std::chrono::seconds(60)) {}
};

TEST_F(UpdateStagingHeldTest, OneStagingAtATime) {
  // The first client announces the package and sends only half of it.
  const std::string request = frame_of(Request{Request::BeginUpdate{package_.size(), signature_}});
  auto first = open_client(harness_.socket_path(), request + package_.substr(0, package_.size() / 2));
  // Ready: the permit is held now.
  auto ready = read_frame(first);
  ASSERT_TRUE(ready && std::holds_alternative<Response::Ready>(ready->value));

  EXPECT_EQ(error_text(harness_.ask(Request{Request::BeginUpdate{package_.size(), signature_}})),
            "已有更新正在暂存");
  EXPECT_TRUE(harness_.next_outcome());
  // A bad ticket is answered at once, without waiting for the permit.
  EXPECT_EQ(error_text(harness_.ask(Request{Request::ReleaseUpdate{"nope"}})), "更新请求无效");
  EXPECT_TRUE(harness_.next_outcome());

  // A release waits for the staging to end, then is answered.
  auto release =
      open_client(harness_.socket_path(),
                  frame_of(Request{Request::ReleaseUpdate{"3f2504e0-4f89-41d3-9a0c-0305e82c3399"}}));
  // A short transfer: the client ends its side after half the package.
  ASSERT_EQ(::shutdown(first.get(), SHUT_WR), 0);
  EXPECT_EQ(error_text(read_frame(first)), "更新包不完整");
  EXPECT_EQ(error_text(read_frame(release)), "更新请求已失效");
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(harness_.next_outcome());

  // The ticket written before the transfer stays valid and blocks the next.
  EXPECT_GT(manifest().expires, 0u);
  EXPECT_EQ(error_text(frames_in(harness_.exchange(begin(package_, signature_))).back()),
            "已有待确认更新，请完成更新或五分钟后重试");
}

TEST_F(UpdateStagingTest, TheClientToolStagesAPackage) {
  const std::string package = scratch_.file("installer.exe");
  const std::string signature = scratch_.file("installer.exe.minisig");
  test_support::write_file(package, package_);
  auto signature_file = update::decode_base64_text(signature_);
  ASSERT_TRUE(signature_file);
  test_support::write_file(signature, *signature_file);
  auto run = test_support::run_program(client_binary(),
                                       {"--socket", harness_.socket_path(), "update", package, signature});
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  EXPECT_EQ(ticket_in(run.standard_output), manifest().ticket);
  EXPECT_EQ(manifest().signature, signature_);
}

TEST_F(UpdateStagingTest, ASilentClientRunsOutOfTime) {
  auto frames =
      frames_in(harness_.exchange(frame_of(Request{Request::BeginUpdate{package_.size(), signature_}})));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Response::Ready>(frames[0].value));
  EXPECT_EQ(error_text(frames[1]), "更新传输超时");
}

TEST_F(UpdateStagingTest, TheTicketRecordDecidesWhetherANewStagingMayBegin) {
  ASSERT_EQ(frames_in(harness_.exchange(begin(package_, signature_))).size(), 2u);
  // Expiring this very second no longer blocks.
  update::Manifest record = manifest();
  auto now = update::unix_now();
  ASSERT_TRUE(now);
  record.expires = *now;
  ASSERT_TRUE(update::commit_manifest("C:\\ProgramData\\VarkoBroker\\update\\manifest.json", record, "x"));
  auto frames = frames_in(harness_.exchange(begin(package_, signature_)));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Response::Staged>(frames[1].value)) << error_text(frames[1]);

  test_support::write_file(update_file("manifest.json"), "{\"ticket\":");
  frames = frames_in(harness_.exchange(begin(package_, signature_)));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(error_text(frames[0]), "更新状态损坏");
}

// While an update run holds its ticket (from reading the record until its
// installer has ended), the owner can neither release the ticket nor stage
// another package in its place, also once the ticket has expired; when the
// run is over, the ticket is released and the next package is staged and
// run as usual.
TEST_F(UpdateStagingTest, ARunningUpdateHoldsItsTicket) {
  std::string signature;
  const std::string installer =
      make_package("2.1.1", "2.1.1.0", &signature, test_support::tool_binary("fake_installer"));
  const std::string first = stage_ticket(installer, signature);
  ASSERT_FALSE(first.empty());

  bool asked = false;
  auto while_asked = [&] {
    asked = true;
    EXPECT_EQ(release_refusal(first), "无法释放更新票据");
    // The refused release leaves nothing beside the record it could not replace.
    EXPECT_NE(::access(update_file("manifest.pending").c_str(), F_OK), 0);
    EXPECT_EQ(staging_refusal(installer, signature), "已有待确认更新，请完成更新或五分钟后重试");
    // The ticket runs out while the box is open (the record is rewritten
    // where it lies, as the run has read it already).
    update::Manifest expired = manifest();
    expired.expires = *update::unix_now() - 1;
    auto bytes = update::Manifest::to_json(expired);
    ASSERT_TRUE(bytes);
    test_support::write_file(update_file("manifest.json"), std::string(bytes->begin(), bytes->end()));
    EXPECT_EQ(staging_refusal(installer, signature), "更新正在安装，请稍后重试");
    EXPECT_EQ(manifest().ticket, first);
    EXPECT_TRUE(test_support::read_file(update_file("installer.exe")) == installer);
  };
  const common::Status run = update::run_update_mode_with(first, update_mode(while_asked));
  EXPECT_TRUE(run) << run.error();
  EXPECT_TRUE(asked);
  EXPECT_EQ(manifest().expires, 0u);  // released through the service once the run was over

  const std::string second = stage_ticket(installer, signature);
  ASSERT_FALSE(second.empty());
  const common::Status next = update::run_update_mode_with(second, update_mode());
  EXPECT_TRUE(next) << next.error();
}

// A run that died after its claim holds nothing any more (its handles went
// with it): the owner may release the ticket, or let it run out, and the
// next staging clears the claim, so the next ticket runs.
TEST_F(UpdateStagingTest, AClaimLeftByARunThatDiedGoesWithItsTicket) {
  std::string signature;
  const std::string installer =
      make_package("2.1.1", "2.1.1.0", &signature, test_support::tool_binary("fake_installer"));
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "run out");
    ::unlink(update_file("manifest.json").c_str());
    const std::string first = stage_ticket(installer, signature);
    ASSERT_FALSE(first.empty());
    {
      // What the run held when it died, and its claim.
      platform::FileHandle record, package, claim;
      ASSERT_TRUE(platform::open_file_deny_write(update_file_windows("manifest.json"), &record));
      ASSERT_TRUE(platform::open_file_deny_write(update_file_windows("installer.exe"), &package));
      ASSERT_TRUE(platform::create_new_file(update_file_windows("claimed"), 0600, &claim));
      EXPECT_EQ(release_refusal(first), "无法释放更新票据");
    }
    if (released) {
      EXPECT_EQ(release_refusal(first), "");
    } else {
      update::Manifest expired = manifest();
      expired.expires = *update::unix_now() - 1;
      ASSERT_TRUE(update::commit_manifest(update_file_windows("manifest.json"), expired, "x"));
    }
    const std::string second = stage_ticket(installer, signature);
    ASSERT_FALSE(second.empty());
    EXPECT_NE(::access(update_file("claimed").c_str(), F_OK), 0);
    const common::Status run = update::run_update_mode_with(second, update_mode());
    EXPECT_TRUE(run) << run.error();
  }
}

}  // namespace
}  // namespace handler_test
