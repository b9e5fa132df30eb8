// Connections through real proxies started by the tests on 127.0.0.1.
#include "network/connect.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "support/async.h"
#include "support/proxies.h"

namespace network {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::optional<std::string> &value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

// Connects, then checks that bytes written come back from the echo target.
awaitable<common::Result<std::string>> echo_through(
    std::string host, std::uint16_t port, std::string proxy,
    std::chrono::milliseconds limit = test_support::kPeerLimit) {
  auto stream = co_await connect_with_deadline(host, port, proxy, limit);
  if (!stream) co_return std::move(stream).take_error();
  const std::string message = "SSH-2.0-varko-test\r\n";
  if (!co_await stream->write_all(
          std::span(reinterpret_cast<const std::uint8_t *>(message.data()), message.size())))
    co_return common::fail("write failed");
  std::string echoed;
  std::uint8_t buffer[256];
  while (echoed.size() < message.size()) {
    auto n = co_await stream->read_some(buffer);
    if (!n || *n == 0) co_return common::fail("read failed");
    echoed.append(reinterpret_cast<const char *>(buffer), *n);
  }
  co_return echoed;
}

class RealProxies : public ::testing::Test {
 protected:
  support::AsyncRunner runner;
  support::EchoServer echo;

  void expect_echo(const std::string &proxy, const std::string &host = "127.0.0.1") {
    auto echoed = runner.run(echo_through(host, echo.port(), proxy));
    ASSERT_TRUE(echoed) << proxy << ": " << echoed.error();
    EXPECT_EQ(*echoed, "SSH-2.0-varko-test\r\n") << proxy;
  }
  void expect_error(const std::string &proxy, const std::string &error) {
    auto echoed = runner.run(echo_through("127.0.0.1", echo.port(), proxy));
    ASSERT_FALSE(echoed) << proxy;
    EXPECT_EQ(echoed.error(), error) << proxy;
  }
};

TEST_F(RealProxies, DirectConnectionHasNoDelaySetAndHandsOverItsSocket) {
  expect_echo("");
  auto stream =
      runner.run(connect_with_deadline("127.0.0.1", echo.port(), std::string(), test_support::kPeerLimit));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_FALSE(stream->is_tls());
  auto fd = stream->release_descriptor();
  ASSERT_TRUE(fd);
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  ASSERT_EQ(::getsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
  EXPECT_EQ(nodelay, 1);
  support::write_all(*fd, "abc");
  EXPECT_EQ(support::read_exactly(*fd, 3), "abc");  // a plain blocking descriptor
  ::close(*fd);
  EXPECT_FALSE(stream->release_descriptor());
}

TEST_F(RealProxies, UnreachableTargetOrProxy) {
  const std::uint16_t closed = support::free_port();
  auto direct =
      runner.run(connect_with_deadline("127.0.0.1", closed, std::string(), test_support::kPeerLimit));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "无法连接目标主机");
  expect_error("http://" + loopback(closed), "无法连接代理服务器");
  expect_error("socks5://" + loopback(closed), "无法连接代理服务器");
}

TEST_F(RealProxies, HttpConnectThroughTinyproxy) {
  support::Tinyproxy open_proxy;
  expect_echo("http://" + loopback(open_proxy.port()));
  expect_echo("http://" + loopback(open_proxy.port()), "localhost");

  support::Tinyproxy guarded(support::Credentials{"alice", "s3cr3t"});
  expect_echo("http://%61lice:s3cr3t@" + loopback(guarded.port()));
  // tinyproxy asks for credentials with 407 but refuses wrong ones with 401,
  // which is a refused tunnel like any other status.
  expect_error("http://" + loopback(guarded.port()), "代理认证失败");
  expect_error("http://alice:wrong@" + loopback(guarded.port()), "代理拒绝隧道连接（HTTP 401）");
}

TEST_F(RealProxies, Socks5ThroughMicrosocks) {
  support::Microsocks open_proxy;
  expect_echo("socks5://" + loopback(open_proxy.port()));

  support::Microsocks guarded(support::Credentials{"bob", "p@ss word"});
  expect_echo("socks5://bob:p%40ss%20word@" + loopback(guarded.port()));
  expect_error("socks5://bob:nope@" + loopback(guarded.port()), "SOCKS5 代理认证失败");
  expect_error("socks5://" + loopback(guarded.port()), "SOCKS5 代理认证方式不匹配");
}

// stunnel in front of tinyproxy, with certificates from a CA of the test's own.
class HttpsProxy : public RealProxies {
 protected:
  support::TestCa ca;
  support::TestCa stranger;
  support::Tinyproxy backend;
  std::pair<std::string, std::string> good = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1");
  std::pair<std::string, std::string> elsewhere = ca.issue("misnamed", "DNS:elsewhere.example", "localhost");
  support::Stunnel proxy{good.first, good.second, backend.port()};
  support::Stunnel misnamed{elsewhere.first, elsewhere.second, backend.port()};
};

TEST_F(HttpsProxy, TrustAndHostNameDecideTheHandshake) {
  const char *kHandshake = "HTTPS 代理 TLS 握手失败，请检查证书和主机名";
  const std::string by_name = "https://localhost:" + std::to_string(proxy.port());
  const std::string by_address = "https://" + loopback(proxy.port());
  const std::string misnamed_by_name = "https://localhost:" + std::to_string(misnamed.port());
  const std::string misnamed_by_address = "https://" + loopback(misnamed.port());
  {
    ScopedEnv file("SSL_CERT_FILE", ca.cert_path());
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    expect_echo(by_name);
    expect_echo(by_address);                     // the address is in the certificate
    expect_error(misnamed_by_name, kHandshake);  // the common name alone does not count
    expect_error(misnamed_by_address, kHandshake);
  }
  {
    ScopedEnv file("SSL_CERT_FILE", stranger.cert_path());
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    expect_error(by_name, kHandshake);
  }
  {
    ScopedEnv file("SSL_CERT_FILE", "/nonexistent/ca.pem");
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    expect_error(by_name, "代理证书信任库为空");
  }
}

TEST_F(HttpsProxy, TlsStreamIsBridgedToADescriptorWithHalfClose) {
  ScopedEnv file("SSL_CERT_FILE", ca.cert_path());
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  auto stream = runner.run(connect_with_deadline("127.0.0.1", echo.port(),
                                                 "https://localhost:" + std::to_string(proxy.port()),
                                                 test_support::kPeerLimit));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_TRUE(stream->is_tls());
  auto fd = stream->release_descriptor();
  ASSERT_TRUE(fd) << fd.error();

  // More than one relay buffer each way, so the pump must loop.
  std::string payload(100000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  auto writer = std::async(std::launch::async, [&] { support::write_all(*fd, payload); });
  const std::string echoed = support::read_exactly(*fd, payload.size());
  writer.get();
  EXPECT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload);
  // Our end of stream travels to the target, whose end of stream comes back.
  ::shutdown(*fd, SHUT_WR);
  char extra;
  EXPECT_EQ(::recv(*fd, &extra, 1, 0), 0);
  ::close(*fd);
}

// Writes three pieces as one gathered write, half-closes, and reads the echo
// up to the target's own end of stream.
awaitable<common::Result<std::string>> gathered_echo(NetworkStream &stream) {
  const std::string a = "SSH-2.0-", b = "gathered", c = "\r\n";
  const std::span<const std::uint8_t> pieces[] = {
      {reinterpret_cast<const std::uint8_t *>(a.data()), a.size()},
      {reinterpret_cast<const std::uint8_t *>(b.data()), b.size()},
      {reinterpret_cast<const std::uint8_t *>(c.data()), c.size()}};
  if (!co_await stream.write_all(std::span(pieces))) co_return common::fail("write failed");
  if (!co_await stream.flush()) co_return common::fail("flush failed");
  std::string echoed;
  std::uint8_t buffer[64];
  while (echoed.size() < a.size() + b.size() + c.size()) {
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) co_return common::fail("read failed");
    echoed.append(reinterpret_cast<const char *>(buffer), *n);
  }
  if (!co_await stream.shutdown()) co_return common::fail("shutdown failed");
  if (!stream.is_tls()) {
    auto end = co_await stream.read_some(buffer);
    if (!end || *end != 0) co_return common::fail("no end of stream after the half-close");
  }
  co_return echoed;
}

TEST_F(HttpsProxy, StreamGathersWritesAndShutsDown) {
  ScopedEnv file("SSL_CERT_FILE", ca.cert_path());
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  for (const std::string &proxy :
       {std::string(), "https://localhost:" + std::to_string(this->proxy.port())}) {
    auto echoed = runner.run([&]() -> awaitable<common::Result<std::string>> {
      auto stream = co_await connect_with_deadline("127.0.0.1", echo.port(), proxy, test_support::kPeerLimit);
      if (!stream) co_return std::move(stream).take_error();
      co_return co_await gathered_echo(*stream);
    }());
    ASSERT_TRUE(echoed) << proxy << ": " << echoed.error();
    EXPECT_EQ(*echoed, "SSH-2.0-gathered\r\n") << proxy;
  }
}

TEST_F(RealProxies, TargetIsCheckedBeforeAnyConnection) {
  support::ScriptedServer proxy([](int) {});
  const std::string via = "http://" + loopback(proxy.port());
  const std::vector<std::pair<std::string, std::uint16_t>> targets = {
      {"127.0.0.1", 0},
      {"", 22},
      {"a b", 22},
      {"a\tb", 22},
      {"evil\r\nX: y", 22},
      {"a\xe3\x80\x80"
       "b",
       22},
      {"a\xc2\x85"
       "b",
       22},
      {"a\xc2\xa0"
       "b",
       22},
      {"bad\xff", 22},
  };
  for (const auto &[host, port] : targets) {
    auto stream = runner.run(connect_with_deadline(host, port, via, test_support::kPeerLimit));
    ASSERT_FALSE(stream) << host;
    EXPECT_EQ(stream.error(), "连接目标无效") << host;
  }
  // A refused proxy text is reported before the target is looked at.
  auto both = runner.run(connect_with_deadline("", 0, std::string("ftp://x"), test_support::kPeerLimit));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "代理地址必须使用 HTTP、HTTPS 或 SOCKS5");
  EXPECT_EQ(proxy.accepted(), 0);
}

TEST_F(RealProxies, DeadlineAbandonsASilentProxyAndClosesTheConnection) {
  std::promise<void> closed;
  support::ScriptedServer silent([&](int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    closed.set_value();
  });
  support::SilentListener never_accepts;
  support::TestCa ca;
  ScopedEnv file("SSL_CERT_FILE", ca.cert_path());
  for (const std::string &proxy :
       {"http://" + loopback(silent.port()), "https://" + loopback(never_accepts.port()),
        "socks5://" + loopback(never_accepts.port())}) {
    auto stream = runner.run(connect_with_deadline("127.0.0.1", 22, proxy, 100ms));
    ASSERT_FALSE(stream) << proxy;
    EXPECT_EQ(stream.error(), "网络连接或代理握手超时") << proxy;
  }
  // The abandoned attempt closed its connection to the proxy.
  EXPECT_EQ(closed.get_future().wait_for(test_support::kPeerLimit), std::future_status::ready);
}

}  // namespace
}  // namespace network
