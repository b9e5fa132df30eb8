/*
 * Takes the pipe client through each stage of reaching the service: waiting for it to run, opening
 * the pipe, checking who serves it, and exchanging one request. PipeClientTest registers a real
 * test process as the service under a temporary system root. The service's pipe mode, or a
 * listener the test itself places at the pipe's path, decides how far the client gets. Client
 * coroutines run to completion on the fixture's io_context, so a timer armed there beforehand
 * fires while the client is waiting. The last two tests work without the fixture and cover pipe
 * instances and the protection of the service process.
 */
#include "windows/pipe_client.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/scm.h"
#include "protocol/envelope.h"
#include "service/service_query.h"
#include "support/ipc_fixtures.h"
#include "support/limits.h"
#include "windows/protected_pipe.h"

namespace {

using namespace std::chrono_literals;
using test_support::IpcTestRoot;

constexpr std::string_view kNotInstalled = "Varko 凭据服务尚未安装，请运行 Windows 安装程序";
constexpr std::string_view kNotRunning = "Varko 凭据服务未运行，请修复安装后重试";

// Short waits: the behaviour, not the production figures, is under test.
windows::PipeClientLimits fast_limits() {
  windows::PipeClientLimits limits;
  limits.service_wait = 200ms;
  limits.status_poll = 20ms;
  // With the 10 ms pause below, a busy pipe is given up after roughly 50 ms.
  limits.open_attempts = 5;
  limits.busy_pause = 10ms;
  limits.response_limit = 300ms;
  return limits;
}

// Runs the task on the calling thread and returns its value. It returns only when the context has
// no work left, so timers armed on the same context have fired too.
template <class T>
T run(boost::asio::io_context &io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  // Rethrowing here lets an exception from the task leave io.run() and fail the test, instead of
  // ending with an empty result.
  boost::asio::co_spawn(io, body(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
  // A context that ran out of work stays stopped, and the next run() would return at once without
  // this. Several tests call the helper twice on the same context.
  io.restart();
  return std::move(*out);
}

// A listener at the service pipe's path that is not the service.
platform::UniqueFd squatter(const std::filesystem::path &root, int backlog) {
  // The test process holds this listener, so its process id differs from that of the registered
  // service.
  return test_support::listen_at(root / "pipe" / "VarkoBroker-v1", backlog);
}

class PipeClientTest : public ::testing::Test {
 protected:
  // Also called in the middle of a test to clear away the previous service, so it must cope with a
  // service that is missing, stopped or already gone.
  void TearDown() override {
    if (auto status = manager_.query_status(service::SERVICE_NAME); status && status->process_id != 0) {
      if (auto process = platform::open_process(status->process_id)) {
        (void)platform::terminate_process(*process);
        // Waits for the exit, at most 5 s, so that the process is no longer using the root when
        // that is removed or a new service is registered.
        platform::wait_process_exit(*process, 5000);
      }
    }
  }

  void register_service(const std::vector<std::string> &arguments) {
    platform::ServiceConfig config;
    config.display_name = "VarkoBroker";
    config.binary = root_.install_test_service();
    config.arguments = arguments;
    config.account = "NT SERVICE\\VarkoBroker";
    // A failed ASSERT leaves only this helper. start_service carries on after it and reports
    // through its own checks.
    ASSERT_TRUE(manager_.create_service(service::SERVICE_NAME, config));
  }

  // Registers and starts the test service and waits until it runs.
  pid_t start_service(const std::vector<std::string> &arguments) {
    register_service(arguments);
    auto started = manager_.start_service(service::SERVICE_NAME);
    EXPECT_TRUE(started);
    pid_t running = 0;
    // Starting returns before the service has reported itself running, so the state is polled
    // until a process id can be read.
    if (test_support::eventually([&] {
          auto pid = service::running_service_pid_at(root_.path());
          if (pid) running = *pid;
          return pid.has_value();
        }))
      return running;
    // The 0 returned after this is never a valid process id, so callers can stop with ASSERT_GT.
    ADD_FAILURE() << "the test service did not reach running";
    return 0;
  }

  common::Result<windows::PipeStream> connect(windows::PipeClientLimits limits = fast_limits()) {
    return run(io_, windows::connect_service_pipe_at(root_.path(), limits));
  }

  // Declared before manager_, whose initializer takes the root's path.
  IpcTestRoot root_;
  platform::ServiceManager manager_{root_.path(),
                                    [](std::string_view) -> platform::Win32Result<platform::AccountSpec> {
                                      // Every account name resolves to the fixture's service
                                      // account, so the "NT SERVICE" name needs no entry on the
                                      // test machine.
                                      return test_support::ipc_service_account();
                                    }};
  boost::asio::io_context io_;
};

TEST_F(PipeClientTest, WaitsForTheServiceAndReportsWhyItIsNotThere) {
  auto missing = connect();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNotInstalled);

  // Registered but never started, which changes the answer from not installed to not running.
  register_service({"--service"});
  auto stopped = connect();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kNotRunning);
}

TEST_F(PipeClientTest, ServiceThatReachesRunningDuringTheWaitIsTaken) {
  register_service({"--service", "--pipe=close"});
  auto limits = fast_limits();
  // The usual 200 ms might run out before a newly started process reports running, so this test
  // waits as long as the suite allows a peer.
  limits.service_wait = test_support::kPeerLimit;
  // The service starts while the client already waits for it.
  boost::asio::steady_timer later(io_, 50ms);
  // Runs on the same context as the client, between its status polls. At 50 ms, with polls 20 ms
  // apart, the client has already found the service stopped.
  later.async_wait([&](auto) { EXPECT_TRUE(manager_.start_service(service::SERVICE_NAME)); });
  auto connected = connect(limits);
  ASSERT_TRUE(connected) << connected.error();
}

TEST_F(PipeClientTest, RunningServiceWithoutPipeFailsAtOnceWithTheOpenError) {
  start_service({"--service"});
  auto limits = fast_limits();
  // At 10 ms a pause, 1000 attempts would take about 10 s.
  limits.open_attempts = 1000;  // a busy retry would show as a long wait
  auto result = connect(limits);
  ASSERT_FALSE(result);
  // Windows error 2 means file not found: an absent pipe is reported as it is, while a busy one is
  // retried.
  EXPECT_EQ(result.error(), "无法连接 Varko 凭据服务（Windows 错误 2）");
}

TEST_F(PipeClientTest, SquatterIsRefusedBeforeAnyByteIsWritten) {
  ASSERT_GT(start_service({"--service"}), 0);
  // The service was started without a pipe mode, so the path is free for the test's own listener.
  auto listener = squatter(root_.path(), 4);
  // A whole request, so that a missing check would show as written bytes.
  auto result = run(io_, windows::request_at(root_.path(), protocol::Request::Status{}, fast_limits()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "管道服务身份不匹配，已拒绝传输凭据");

  // The squatter takes the connection the client made: it was closed
  // without a single byte.
  platform::UniqueFd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(taken.valid());
  char byte;
  // Bytes written before the close would be read first, giving 1. A result of 0 is the end of an
  // empty stream.
  EXPECT_EQ(::read(taken.get(), &byte, 1), 0);
}

TEST_F(PipeClientTest, BusyPipeIsRetriedThenGivenUp) {
  ASSERT_GT(start_service({"--service"}), 0);
  // Linux still queues a connection with a backlog of 0, so the queue has to be filled before the
  // pipe counts as busy.
  auto listener = squatter(root_.path(), 0);
  std::vector<platform::UniqueFd> queued;
  // Nobody accepts these connections, so the loop ends at the first open that finds the queue
  // full.
  for (;;) {
    auto fd = platform::open_pipe_client(root_.path(), windows::SERVICE_PIPE_NAME);
    if (!fd) break;
    queued.push_back(std::move(*fd));
  }
  auto busy = connect();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Varko 凭据服务繁忙");

  // An instance that frees up during the attempts is taken (and here found
  // to be served by the wrong process).
  auto limits = fast_limits();
  // Up to about 10 s of retries, far beyond the 30 ms after which the timer frees a place.
  limits.open_attempts = 1000;
  boost::asio::steady_timer later(io_, 30ms);
  // Declared outside the handler so that the accepted end stays open while the client makes its
  // attempt.
  platform::UniqueFd freed;
  // Accepting one queued connection makes room in the queue, and the client's next attempt gets
  // in.
  later.async_wait([&](auto) { freed.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)); });
  auto taken = connect(limits);
  ASSERT_FALSE(taken);
  // The identity error can only come after a successful open, so it shows that the retry got
  // through.
  EXPECT_EQ(taken.error(), "管道服务身份不匹配，已拒绝传输凭据");
}

TEST_F(PipeClientTest, ConnectsToTheRealServicePipe) {
  pid_t pid = start_service({"--service", "--pipe=close"});
  ASSERT_GT(pid, 0);
  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(platform::pipe_server_process_id(connected->native_handle()), pid);
  // The same through the layer's system root, which the fixture installed.
  EXPECT_EQ(*service::running_service_pid(), pid);
  auto through_root = run(io_, windows::connect_service_pipe(fast_limits()));
  ASSERT_TRUE(through_root) << through_root.error();
}

TEST_F(PipeClientTest, OpenServiceKeepsTheWindowsErrorBehindItsText) {
  const std::uint32_t kStopAccess =
      platform::kServiceDelete | platform::kServiceStop | platform::kServiceQueryStatus;
  std::uint32_t code = 0;
  auto missing = service::open_service(kStopAccess, &code);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNotInstalled);
  EXPECT_EQ(code, platform::ERROR_SERVICE_DOES_NOT_EXIST);

  register_service({"--service"});
  EXPECT_TRUE(service::open_service(kStopAccess, &code));
  // The failed call above left a nonzero code, so 0 shows that success resets it.
  EXPECT_EQ(code, 0u);
  // An ordinary user may query but not stop; the refusal reads as a
  // missing service.
  std::string seen = test_support::run_as_uid(60060, [&] {
    // This body runs under another uid in a child process, so its findings go back as text and are
    // compared in the parent.
    std::uint32_t refused = 0;
    auto stop = service::open_service(kStopAccess, &refused);
    auto query = service::open_service(platform::kServiceQueryStatus);
    return (stop ? std::string("opened") : stop.error() + " " + std::to_string(refused)) + " | " +
           (query ? "queried" : query.error());
  });
  // Error 5 is access denied. The message is the same as for a missing service, and only the code
  // tells the two apart.
  EXPECT_EQ(seen, std::string(kNotInstalled) + " 5 | queried");
}

// The bytes of one response frame as the service would send them, with the
// envelope's version replaced.
std::string response_frame(const protocol::Response &response, std::string_view version = "2") {
  auto body = protocol::encode_response_body(response);
  EXPECT_TRUE(body);
  std::string text(body->begin(), body->end());
  auto at = text.find("\"version\":2");
  EXPECT_NE(at, std::string::npos);
  // The 11 characters are "version" with its quotes, the colon and the digit 2.
  text.replace(at, 11, "\"version\":" + std::string(version));
  // Built after the replacement, so the length fits the altered body even if the new version has
  // more digits.
  auto header = protocol::frame_header(static_cast<std::uint32_t>(text.size()));
  return std::string(header.begin(), header.end()) + text;
}

TEST_F(PipeClientTest, RequestReadsOneResponseAndNamesEveryFailure) {
  const std::string kSuffix = "；请修复凭据服务，确认使用协议 v2";
  struct Case {
    const char *what;
    std::string mode;      // the test service's pipe mode
    std::string reply;     // bytes of the reply file, when the mode uses one
    std::string expected;  // the failure text, or "" for a returned response
  } cases[] = {
      {"complete is returned whatever was asked", "reply", response_frame(protocol::Response::Complete{}),
       ""},
      {"error becomes its message", "reply", response_frame(protocol::Response::Error{"会话不存在"}),
       "会话不存在"},
      {"version 3", "reply", response_frame(protocol::Response::Complete{}, "3"),
       "Varko 与凭据服务版本不兼容，请修复安装" + kSuffix},
      {"closed without a reply", "close", "", "服务连接已断开" + kSuffix},
      {"no reply within the limit", "silent", "", "服务请求超时，请修复凭据服务"},
  };
  auto reply_file = root_.path() / "reply";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Ends the previous case's service while its registration can still supply the process id;
    // only then can the name be deleted and registered again.
    TearDown();
    (void)manager_.delete_service(service::SERVICE_NAME);
    // The temporary stream closes at the end of the statement, so the whole reply is on disk
    // before the service starts.
    std::ofstream(reply_file, std::ios::binary | std::ios::trunc) << c.reply;
    // The service runs under its own account and needs read access to a file written by the test's
    // user.
    std::filesystem::permissions(reply_file, std::filesystem::perms(0644));
    std::string mode = c.mode == "reply" ? "reply:" + reply_file.string() : c.mode;
    ASSERT_GT(start_service({"--service", "--pipe=" + mode}), 0);

    auto response = run(io_, windows::request_at(root_.path(), protocol::Request::Status{}, fast_limits()));
    if (c.expected.empty()) {
      ASSERT_TRUE(response) << response.error();
      EXPECT_TRUE(std::holds_alternative<protocol::Response::Complete>(response->value));
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error(), c.expected);
    }
  }
}

TEST_F(PipeClientTest, RequestPassesConnectFailuresOnUnchanged) {
  auto response = run(io_, windows::request_at(root_.path(), protocol::Request::Status{}, fast_limits()));
  ASSERT_FALSE(response);
  // The text arrives without the protocol hint that a connection closed in mid-exchange gets.
  EXPECT_EQ(response.error(), kNotInstalled);
}

TEST(PipeServer, InstancesOfTheServicePipeAndTheirClients) {
  IpcTestRoot root;
  boost::asio::io_context io;
  auto first = windows::create_pipe_server_at(io.get_executor(), root.path(), true);
  ASSERT_TRUE(first) << first.error();
  // The flag asks to be the first instance, which is refused while the one above exists. Passing
  // false adds a further instance.
  auto second_first = windows::create_pipe_server_at(io.get_executor(), root.path(), true);
  ASSERT_FALSE(second_first);
  EXPECT_EQ(second_first.error(), "无法创建受保护服务管道");
  auto next = windows::create_pipe_server_at(io.get_executor(), root.path(), false);
  ASSERT_TRUE(next) << next.error();

  auto client = windows::open_service_pipe_at(io.get_executor(), root.path());
  ASSERT_TRUE(client);
  // The client is already connected at this point, and the later instance picks it up although the
  // first one was created earlier.
  auto served = run(io, next->connect());
  ASSERT_TRUE(served) << served.error();
  // Client and server share this process, so the peer's id is the test's own.
  EXPECT_EQ(windows::pipe_client_process_id(*served), ::getpid());
}

TEST(ProtectServiceProcess, SameAccountCanNoLongerInspectTheService) {
  IpcTestRoot root;  // the process identity is read against a system root
  // The unprotected pass shows that the peer can normally look in, so a refusal in the second pass
  // comes from the protection.
  for (bool protect : {false, true}) {
    std::string seen = test_support::run_as_uid(60050, [&] {
      // Changing uids made this child undumpable; an exec would have undone
      // that, as it does for the service.
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      if (protect) {
        // A failure's text is returned as the result, matches neither expected word and so appears
        // in the test output.
        if (auto done = windows::protect_service_process(); !done) return done.error();
      }
      // Taken before the fork, because the peer must look at its parent and not at itself.
      pid_t service = ::getpid();
      pid_t peer = ::fork();
      if (peer == 0) {
        char target[256];
        // Linux lets a process read this link only if it may trace the target, so readlink serves
        // as the probe for inspection by the same uid.
        auto link = "/proc/" + std::to_string(service) + "/exe";
        ::_exit(::readlink(link.c_str(), target, sizeof target) > 0 ? 0 : 1);
      }
      int status = 0;
      ::waitpid(peer, &status, 0);
      return std::string(WEXITSTATUS(status) == 0 ? "inspected" : "refused");
    });
    EXPECT_EQ(seen, protect ? "refused" : "inspected");
  }
}

}  // namespace
