// The real service in a throw-away system root: install, start-up rules,
// the connection limit, stop and removal.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "protocol/envelope.h"
#include "support/installed_broker.h"
#include "support/run_program.h"
#include "support/service_root.h"
#include "support/store_fixtures.h"
#include "support/test_users.h"

namespace {

namespace fs = std::filesystem;
using test_support::ServiceRoot;

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A blocking client of the service pipe, with a receive limit so a test
// never hangs.
int connect_pipe(const ServiceRoot &env) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, env.pipe_path().c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << env.pipe_path();
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends a status request and reads the whole reply; empty when the pipe
// closed without one.
std::optional<protocol::Response> ask_status(int fd) {
  auto body = protocol::encode_request_body(protocol::Request(protocol::requests::Status{}));
  auto header = protocol::frame_header(static_cast<std::uint32_t>(body->size()));
  // A connection the service refused may already be closed: that is a
  // missing reply, not a SIGPIPE that kills the asking child.
  if (::send(fd, header.data(), header.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(header.size()))
    return std::nullopt;
  if (::send(fd, body->data(), body->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(body->size()))
    return std::nullopt;
  std::array<std::uint8_t, protocol::FRAME_HEADER_BYTES> reply_header{};
  if (::recv(fd, reply_header.data(), reply_header.size(), MSG_WAITALL) !=
      static_cast<ssize_t>(reply_header.size()))
    return std::nullopt;
  auto length = protocol::body_length(reply_header);
  if (!length) return std::nullopt;
  std::vector<std::uint8_t> reply(*length);
  if (::recv(fd, reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size()))
    return std::nullopt;
  auto response = protocol::decode_response_body(reply);
  if (!response) return std::nullopt;
  return std::move(*response);
}

bool is_ready_v2(const std::optional<protocol::Response> &response) {
  return response && response->value.index() == 0 &&
         std::get<protocol::Response::Ready>(response->value).version == 2;
}

class ServiceRun : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env_.ok()); }
  void install() {
    auto run = env_.run_installed({"--install"});
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    ASSERT_EQ(env_.state(), platform::kServiceRunning);
  }
  ServiceRoot env_;
};

TEST_F(ServiceRun, InstallFromTheProtectedCopyRunsUnderItsVirtualAccount) {
  install();
  platform::VirtualAccount account;
  ASSERT_TRUE(platform::find_virtual_account("VarkoBroker", &account));
  auto process = platform::open_process(env_.pid());
  ASSERT_TRUE(process);
  auto uids = platform::process_uids(*process);
  ASSERT_TRUE(uids);
  EXPECT_EQ(uids->effective, account.uid);
  EXPECT_EQ(uids->real, account.uid);

  // First start: the database, then the marker.
  EXPECT_TRUE(fs::exists(env_.data_directory() + "/credentials.v1.db"));
  EXPECT_EQ(read_file(env_.data_directory() + "/initialized.v1"), "1\n");
  int fd = connect_pipe(env_);
  EXPECT_TRUE(is_ready_v2(ask_status(fd)));
  ::close(fd);

  // The desktop's own client, which checks that the pipe's server is the
  // service, gets the same answer.
  auto status = test_support::run_program(test_support::tool_binary("service_status"), {},
                                          {{"VARKO_SYSTEM_ROOT", env_.root().path()}});
  EXPECT_EQ(status.standard_output, "凭据服务就绪（协议版本 2）\n") << status.standard_error;
  EXPECT_EQ(status.exit_code, 0);

  // Installing again reconfigures and accepts the running service.
  auto again = env_.run_installed({"--install"});
  EXPECT_EQ(again.exit_code, 0) << again.standard_error;
}

TEST_F(ServiceRun, InstallReconfiguresAServiceRegisteredOtherwise) {
  platform::ServiceManager scm(env_.root().path(), platform::virtual_service_accounts());
  platform::ServiceConfig other;
  other.display_name = "Other";
  other.start_type = platform::kServiceDemandStart;
  other.binary = "/bin/true";
  other.arguments = {"--other"};
  other.account = "NT SERVICE\\VarkoBroker";
  ASSERT_TRUE(scm.create_service("VarkoBroker", other));
  ASSERT_EQ(*scm.query_sid_type("VarkoBroker"), platform::kServiceSidTypeNone);
  install();
  // The service's processes carry its own SID.
  EXPECT_EQ(*scm.query_sid_type("VarkoBroker"), platform::kServiceSidTypeUnrestricted);
  auto config = scm.query_config("VarkoBroker");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->binary, fs::path(env_.installed_program()));
  EXPECT_EQ(config->arguments, std::vector<std::string>{"--service"});
  EXPECT_EQ(config->start_type, platform::kServiceAutoStart);
  EXPECT_EQ(config->account, "NT SERVICE\\VarkoBroker");
  // Only the status may be asked for by everyone.
  auto security = scm.query_security("VarkoBroker");
  ASSERT_TRUE(security);
  platform::SecurityDescriptor expected;
  expected.dacl_present = expected.dacl_protected = true;
  expected.dacl = {{platform::ACCESS_ALLOWED_ACE_TYPE, 0, platform::GENERIC_ALL, "S-1-5-18"},
                   {platform::ACCESS_ALLOWED_ACE_TYPE, 0, platform::GENERIC_ALL, "S-1-5-32-544"},
                   {platform::ACCESS_ALLOWED_ACE_TYPE, 0, platform::kServiceQueryStatus, "S-1-5-11"}};
  EXPECT_EQ(*security, expected);
}

TEST_F(ServiceRun, InstallFromAnUnprotectedCopyRegistersNothing) {
  auto run = env_.run(test_support::broker_binary(), {"--install"});
  EXPECT_EQ(run.standard_error, "服务只能从受保护的安装目录注册\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_FALSE(env_.registered());
}

TEST_F(ServiceRun, ServiceModeFromAShellIsRefused) {
  auto run = env_.run_installed({"--service"});
  EXPECT_EQ(run.standard_error, "必须由 Windows 服务管理器启动凭据服务\n");
  EXPECT_EQ(run.exit_code, 1);
}

TEST_F(ServiceRun, MarkerWithoutDatabaseRefusesToStartAndCreatesNothing) {
  install();
  ASSERT_EQ(env_.run_installed({"--stop"}).exit_code, 0);
  fs::remove(env_.data_directory() + "/credentials.v1.db");
  platform::ServiceManager scm(env_.root().path(), platform::virtual_service_accounts());
  (void)scm.start_service("VarkoBroker");
  ASSERT_TRUE(env_.wait_for_state(platform::kServiceStopped));
  EXPECT_EQ(env_.exit_code(), 1u);
  EXPECT_FALSE(fs::exists(env_.data_directory() + "/credentials.v1.db"));
}

// A FIFO as the journal of the existing database once hung the start in the
// database's open, and every later stop with it.
TEST_F(ServiceRun, FifoInTheDataDirectoryRefusesTheStartAndStopStillWorks) {
  install();
  ASSERT_EQ(env_.run_installed({"--stop"}).exit_code, 0);
  const std::string journal = env_.data_directory() + "/credentials.v1.db-journal";
  // The service's own, as a file it made itself would be.
  platform::VirtualAccount account;
  ASSERT_TRUE(platform::find_virtual_account("VarkoBroker", &account));
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  ASSERT_EQ(::chown(journal.c_str(), account.uid, account.gid), 0);
  platform::ServiceManager scm(env_.root().path(), platform::virtual_service_accounts());
  (void)scm.start_service("VarkoBroker");
  ASSERT_TRUE(env_.wait_for_state(platform::kServiceStopped));
  EXPECT_EQ(env_.exit_code(), 1u);
  auto stop = env_.run_installed({"--stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.standard_error;
  struct stat st;
  ASSERT_EQ(::lstat(journal.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(ServiceRun, DatabaseWithoutMarkerIsOpenedAndTheMarkerWritten) {
  install();
  ASSERT_EQ(env_.run_installed({"--stop"}).exit_code, 0);
  const std::string db = env_.data_directory() + "/credentials.v1.db";
  ASSERT_EQ(test_support::sqlite3_cli(db, "INSERT INTO records VALUES('o','i',7,x'00');"), "");
  fs::remove(env_.data_directory() + "/initialized.v1");
  auto run = env_.run_installed({"--install"});
  ASSERT_EQ(run.exit_code, 0) << run.standard_error;
  EXPECT_EQ(read_file(env_.data_directory() + "/initialized.v1"), "1\n");
  // The same database, not a new empty one.
  EXPECT_EQ(test_support::sqlite3_cli(db, "SELECT owner, id, revision FROM records;"), "o|i|7\n");
}

TEST_F(ServiceRun, SixtyFourConnectionsAreServedAndTheNextIsClosedWithoutABye) {
  install();
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) held.push_back(connect_pipe(env_));
  int extra = connect_pipe(env_);
  char byte = 0;
  EXPECT_EQ(::read(extra, &byte, 1), 0);  // closed unanswered
  ::close(extra);
  // The held ones are being served.
  EXPECT_TRUE(is_ready_v2(ask_status(held[0])));
  for (int fd : held) ::close(fd);
}

// A client of the pipe for a child process: no test assertions, -1 when
// it cannot connect.
int child_connect(const std::string &path) {
  const int fd = test_support::connect_to_socket(path);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::string status_from_new_connection(const std::string &path) {
  const int fd = child_connect(path);
  if (fd < 0) return "cannot connect";
  const bool ready = is_ready_v2(ask_status(fd));
  ::close(fd);
  return ready ? "ready" : "no reply";
}

// One account that opens more connections than the service has slots and
// holds them fills only its own share: another user's status and an
// elevated caller's are answered meanwhile, and the service still takes
// no more than its total.
TEST_F(ServiceRun, OneAccountHoldingAllItCanLeavesOthersAnswered) {
  install();
  test_support::TestUser greedy, other;
  ASSERT_TRUE(greedy.ok() && other.ok());
  const std::string path = env_.pipe_path();
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::string greedy_report;
  std::thread holder([&] {
    greedy_report = test_support::run_in_child(test_support::desktop_identity(greedy), [&] {
      std::vector<int> held;
      for (int i = 0; i < 70; ++i) held.push_back(child_connect(path));
      // Taken after the seventy: once it is answered or closed, so are they.
      const std::string own = status_from_new_connection(path);
      char byte = 'x';
      if (::write(ready[1], &byte, 1) != 1) return std::string("cannot signal");
      if (::read(release[0], &byte, 1) != 1) return std::string("not released");
      for (int fd : held) {
        if (fd >= 0) ::close(fd);
      }
      return own;
    });
    // A child that died before saying it was ready must not leave the test
    // waiting for it.
    const char done = 'x';
    (void)!::write(ready[1], &done, 1);
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(test_support::run_in_child(test_support::desktop_identity(other),
                                       [&] { return status_from_new_connection(path); }),
            "ready");
  EXPECT_EQ(status_from_new_connection(path), "ready") << "an elevated caller";
  EXPECT_EQ(::write(release[1], &byte, 1), 1);
  holder.join();
  EXPECT_EQ(greedy_report, "no reply") << "its own share is used up";
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// What the README tells an administrator after a lost machine key: the
// service does not start with a new key behind anyone's back, and does
// once the record of the old key's issue is removed.
TEST_F(ServiceRun, ALostMachineKeyIsMadeAgainOnlyAfterItsIssueRecordIsRemoved) {
  install();
  ASSERT_EQ(env_.run_installed({"--stop"}).exit_code, 0);
  const std::string key = env_.root().native("keys/machine.key");
  ASSERT_EQ(::unlink(key.c_str()), 0);
  EXPECT_EQ(env_.run_installed({"--install"}).exit_code, 1);
  EXPECT_NE(env_.state(), platform::kServiceRunning);
  ASSERT_EQ(::unlink(env_.root().native("keys/machine.key.issued").c_str()), 0);
  auto again = env_.run_installed({"--install"});
  EXPECT_EQ(again.exit_code, 0) << again.standard_error;
  EXPECT_EQ(env_.state(), platform::kServiceRunning);
  EXPECT_TRUE(fs::exists(key));
}

TEST_F(ServiceRun, StopEndsEveryConnectionBeforeReportingStopped) {
  install();
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(connect_pipe(env_));
  // Clients are taken in order: once a later one is answered, the eight are
  // each held by a task waiting for its request.
  int probe = connect_pipe(env_);
  ASSERT_TRUE(is_ready_v2(ask_status(probe)));
  ::close(probe);
  auto run = env_.run_installed({"--stop"});
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  EXPECT_EQ(env_.state(), platform::kServiceStopped);
  EXPECT_EQ(env_.exit_code(), 0u);
  for (int fd : held) {
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
  }
  // Uninstall removes the stopped service.
  EXPECT_EQ(env_.run_installed({"--uninstall"}).exit_code, 0);
  EXPECT_FALSE(env_.registered());
}

TEST_F(ServiceRun, StopAndUninstallWithoutAServiceSucceed) {
  for (const char *option : {"--stop", "--uninstall"}) {
    auto run = env_.run_installed({option});
    EXPECT_EQ(run.exit_code, 0) << option << ": " << run.standard_error;
    EXPECT_EQ(run.standard_error, "") << option;
  }
}

}  // namespace
