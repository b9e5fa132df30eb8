// The connection's own rules: the request read limit, which failures close
// the pipe without a reply, and the Connect request against a real sshd.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "handler_harness.h"
#include "proxy/host_key.h"
#include "support/installed_broker.h"
#include "support/proxies.h"
#include "support/sshd.h"

namespace handler_test {
namespace {

using protocol::Request;
using protocol::Response;

constexpr char kSession[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr char kBadSchemeText[] = "代理地址必须使用 HTTP、HTTPS 或 SOCKS5";

TEST(ConnectionTest, ClosedWithoutReplyWhenNoWholeRequestArrives) {
  HandlerHarness harness;  // reads within 300 ms
  ASSERT_TRUE(harness.ok());
  const std::string whole = frame_of(Request::Status{});
  struct Case {
    const char *name;
    std::string bytes;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"silent client", "", "管道请求超时"},
      {"header only", whole.substr(0, 4), "管道请求超时"},
      {"part of the body", whole.substr(0, whole.size() - 3), "管道请求超时"},
      {"zero length", std::string(4, '\0'), "服务消息长度无效"},
      {"not JSON", raw_frame("{nope"), "服务消息格式无效"},
      {"other version", raw_frame(R"({"version":3,"body":{"operation":"status"}})"),
       "Varko 与凭据服务版本不兼容，请修复安装"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(harness.exchange(c.bytes), "");
    auto outcome = harness.next_outcome();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), c.outcome);
  }
}

// A client that sends its request in pieces, pausing `gap` after each, and
// reads until the service closes. The pause is a wait for the service's
// close, so a refused client ends at once.
std::string trickle(const std::string &path, const std::vector<std::string> &pieces, int gap_ms) {
  const int fd = test_support::connect_to_socket(path);
  if (fd < 0) return "connect failed";
  for (const std::string &piece : pieces) {
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
    pollfd closed{fd, POLLIN, 0};
    if (::poll(&closed, 1, gap_ms) != 0) break;
  }
  std::string reply;
  pollfd readable{fd, POLLIN, 0};
  char buffer[512];
  ssize_t n;
  while (::poll(&readable, 1, test_support::in_ms(test_support::kPeerLimit)) == 1 &&
         (n = ::read(fd, buffer, sizeof buffer)) > 0)
    reply.append(buffer, n);
  ::close(fd);
  return reply;
}

// A request read in several reads (the service waits between them) is
// answered; a client that keeps sending a byte now and then cannot stretch
// the read limit.
TEST(ConnectionTest, ARequestInPiecesIsReadWholeWithinTheReadLimitOnly) {
  HandlerHarness harness;  // reads within 300 ms
  ASSERT_TRUE(harness.ok());
  const std::string whole = frame_of(Request::Status{});
  const std::string answered =
      trickle(harness.socket_path(), {whole.substr(0, 2), whole.substr(2, 5), whole.substr(7)}, 20);
  EXPECT_EQ(error_text(single_response(answered)), "<ready>");
  auto outcome = harness.next_outcome();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << outcome->error();

  std::vector<std::string> bytes;
  for (char c : whole) bytes.emplace_back(1, c);
  ASSERT_GT(bytes.size() * 50, 2 * 300u);  // would take twice the limit
  EXPECT_EQ(trickle(harness.socket_path(), bytes, 50), "");
  outcome = harness.next_outcome();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "管道请求超时");
}

// A real sshd with a user it can log in, and that user's session stored for
// the caller with the server's true key.
struct ConnectFixture : ::testing::Test {
  HandlerHarness harness;
  test_support::Sshd server;
  test_support::LoginUser user;

  protocol::Target target() const { return {kSession, "127.0.0.1", server.port(), user.name(), false}; }
  void store_session(const std::string &owner, std::uint64_t revision = 1) {
    harness.seed(owner, target(), revision, server.host_key(), user.password());
  }
};

TEST_F(ConnectFixture, ConnectsTheCallersOwnSessionOnly) {
  ASSERT_TRUE(harness.ok());
  test_support::TestUser stranger;
  ASSERT_TRUE(stranger.ok());
  store_session(harness.self_sid());

  // Another user asking for the same session id finds nothing of its own.
  EXPECT_EQ(error_text(harness.ask_as(desktop_of(stranger), Request::Connect{kSession, ""})),
            "会话尚未托管或已删除，请在 Varko 中迁移或配置凭据");
  ASSERT_TRUE(harness.next_outcome());

  // The owner is logged in upstream and told so, in one whole frame before
  // anything else on the pipe.
  auto connected = harness.first_frame(frame_of(Request::Connect{kSession, ""}));
  ASSERT_TRUE(connected);
  EXPECT_TRUE(std::holds_alternative<Response::Connected>(connected->value)) << error_text(connected);
  EXPECT_TRUE(server.wait_for_log("Accepted password for " + user.name(), test_support::kPeerLimit));
}

TEST_F(ConnectFixture, ConnectsThroughTheRequestsProxy) {
  ASSERT_TRUE(harness.ok());
  store_session(harness.self_sid());
  support::Tinyproxy http;
  support::Microsocks socks;
  struct Case {
    const char *name;
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {"HTTP CONNECT", "http://127.0.0.1:" + std::to_string(http.port())},
      {"SOCKS5", "socks5://127.0.0.1:" + std::to_string(socks.port())},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto connected = harness.first_frame(frame_of(Request::Connect{kSession, c.proxy}));
    ASSERT_TRUE(connected);
    EXPECT_TRUE(std::holds_alternative<Response::Connected>(connected->value)) << error_text(connected);
  }
}

TEST_F(ConnectFixture, FailuresOfTheConnectStepsAreAnswered) {
  ASSERT_TRUE(harness.ok());
  harness.seed(harness.self_sid(), target(), 1,
               "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtherKeyOtherKeyOtherKeyOtherKeyOther", user.password());
  EXPECT_EQ(error_text(harness.ask(Request::Connect{kSession, ""})), proxy::kHostKeyChanged);
  ASSERT_TRUE(harness.next_outcome());

  // The request's proxy text is checked before any connection is made.
  store_session(harness.self_sid(), 2);
  EXPECT_EQ(error_text(harness.ask(Request::Connect{kSession, "ftp://proxy.invalid"})), kBadSchemeText);
}

// A target that takes the TCP connection and never speaks keeps the connect
// race open, so only the pipe or the revision can end it. The test accepts
// the connection itself, which tells it that the record has been loaded.
service::HandlerLimits connect_outlasts_read_limit() {
  service::HandlerLimits limits = test_limits();
  limits.connect.connect = limits.request_read * 2;
  return limits;
}

struct HangingTarget : ::testing::Test {
  HandlerHarness harness{connect_outlasts_read_limit()};
  int listener = -1;
  int accepted = -1;
  std::uint16_t port = 0;

  void SetUp() override {
    ASSERT_TRUE(harness.ok());
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
    port = ntohs(address.sin_port);
    store_revision(3);
  }
  void TearDown() override {
    if (accepted >= 0) ::close(accepted);
    if (listener >= 0) ::close(listener);
  }
  void store_revision(std::uint64_t revision) {
    harness.seed(harness.self_sid(), {kSession, "127.0.0.1", port, "deploy", false}, revision,
                 "ssh-ed25519 AAAA", "pw");
  }
  bool service_is_connecting(std::chrono::milliseconds limit = test_support::kPeerLimit) {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, test_support::in_ms(limit)) != 1) return false;
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted >= 0;
  }
};

TEST_F(HangingTarget, AByteBeforeTheReplyEndsTheConnectWithoutReply) {
  // The start of an SSH identification line, sent too early.
  EXPECT_EQ(harness.exchange(frame_of(Request::Connect{kSession, ""}) + "S"), "");
  auto outcome = harness.next_outcome();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "客户端已退出或连接协议无效");
}

TEST_F(HangingTarget, ACredentialChangeWhileConnectingClosesWithoutReply) {
  std::string reply;
  std::thread desktop([&] { reply = harness.exchange(frame_of(Request::Connect{kSession, ""})); });
  // Once the record has been loaded, the session is approved anew.
  const bool connecting = service_is_connecting();
  if (connecting) store_revision(4);
  desktop.join();
  ASSERT_TRUE(connecting);
  EXPECT_EQ(reply, "");
  auto outcome = harness.next_outcome();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "认证配置已变更，连接已取消");
}

}  // namespace
}  // namespace handler_test

namespace handler_test {
namespace {

TEST_F(HangingTarget, TheReadLimitDoesNotCutAConnectThatRunsLonger) {
  // The handshake never starts, so the connect steps run into their own
  // limit, twice the read limit, and that failure is answered.
  EXPECT_EQ(error_text(harness.ask(Request::Connect{kSession, ""})), "服务器连接超时");
}

TEST(DispatcherTest, RequestsOfTheConnectionItselfAreNotDispatched) {
  test_support::ScratchDirectory scratch;
  auto opened = store::CredentialStore::open(scratch.path() + "/credentials.v1.db",
                                             std::make_unique<test_support::MarkerProtector>());
  ASSERT_TRUE(opened) << opened.error();
  const store::SharedStore shared = store::into_shared(std::move(*opened));
  const windows::TokenIdentity caller{"S-1-5-21-1-2-3-1000", true};
  for (const Request &request : {Request{Request::Connect{kSession, ""}},
                                 Request{Request::BeginUpdate{1, "s"}}, Request{Request::List{}}}) {
    auto answer = test_support::run_awaitable(service::dispatch_request(shared, caller, request));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "服务操作无效");
  }
}

}  // namespace
}  // namespace handler_test
