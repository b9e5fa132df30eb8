// The whole upstream attempt through the network layer: directly, through
// an HTTP CONNECT proxy (tinyproxy), a SOCKS5 proxy (microsocks) and an HTTPS
// proxy (stunnel in front of tinyproxy, whose TLS is bridged to libssh).

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "network/proxy_url.h"
#include "proxy/connect.h"
#include "proxy/target_channel.h"
#include "support/sshd.h"

namespace proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;

// Stands for an event that does not happen during a test: an hour is far longer than an attempt,
// so this awaitable is not expected to finish first.
asio::awaitable<void> never_changes() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

// Connects through `proxy`, opens a session channel over the result and
// disconnects; answers "" when all of it worked, else what failed.
std::string connect_and_use(support::AsyncRunner &runner, std::uint16_t port,
                            const test_support::Sshd &server, const test_support::LoginUser &user,
                            const std::string &proxy) {
  Socket desktop(runner.io()), service(runner.io());
  // Nothing is ever written to desktop, but it has to stay open: closing it would end the pending
  // read on service with end of file.
  asio::local::connect_pair(desktop, service);
  protocol::Profile profile;
  profile.target = {"", "127.0.0.1", port, user.name(), false};
  profile.hostKey = server.host_key();
  // The coroutine uses its captures by reference and lives off this closure, so the closure is a
  // named local that outlasts the blocking run below.
  auto task = [&]() -> asio::awaitable<std::string> {
    auto outcome =
        co_await connect_target(profile, protocol::Secrets{common::SecretString(user.password()), {}}, proxy,
                                never_changes(), read_one_byte(service));
    if (auto *failed = std::get_if<ConnectOutcome::Failed>(&outcome.value)) co_return failed->text;
    auto *connected = std::get_if<ConnectOutcome::Connected>(&outcome.value);
    // Catches an outcome that is neither Failed nor Connected, so that it is not taken for
    // success.
    if (!connected) co_return "not connected";
    auto channel = co_await open_target_session_channel(connected->session);
    if (!channel) co_return "channel: " + channel.error();
    // A libssh channel belongs to its session, so it is released before the session is
    // disconnected.
    channel->reset();
    connected->session.disconnect("客户端已断开");
    co_return "";
  };
  return runner.run(task());
}

// OpenSSL reads SSL_CERT_FILE to find its default CA file. The variable applies to the whole
// process, and the destructor removes it without restoring an earlier value, so two of these
// objects must not overlap.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::string &path) { ::setenv("SSL_CERT_FILE", path.c_str(), 1); }
  ~ScopedCertFile() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST(ProxyPath, EveryProxyKindCarriesTheSession) {
  test_support::LoginUser user;
  test_support::Sshd server;
  support::Tinyproxy http;
  support::Microsocks socks;
  support::TestCa ca;
  // The name localhost has to be covered because the HTTPS proxy address below uses it, and the
  // TLS client checks the host name.
  auto certificate = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1");
  support::Tinyproxy backend;
  support::Stunnel https(certificate.first, certificate.second, backend.port());
  ScopedCertFile trust(ca.cert_path());
  support::AsyncRunner runner;
  for (const std::string &proxy :
       std::vector<std::string>{"", "http://127.0.0.1:" + std::to_string(http.port()),
                                "socks5://127.0.0.1:" + std::to_string(socks.port()),
                                "https://localhost:" + std::to_string(https.port())}) {
    EXPECT_EQ(connect_and_use(runner, server.port(), server, user, proxy), "") << proxy;
  }
  // One matching line is enough, so this shows that at least one of the four disconnects reached
  // the server.
  EXPECT_TRUE(server.wait_for_log("Received disconnect", test_support::kPeerLimit));
}

TEST(ProxyPath, NetworkFailuresKeepTheirTexts) {
  test_support::LoginUser user;
  test_support::Sshd server;
  support::TestCa ca, stranger;
  auto certificate = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1");
  support::Tinyproxy backend;
  support::Stunnel https(certificate.first, certificate.second, backend.port());
  // The proxy's certificate was issued by ca, but only the CA of stranger is trusted here. The
  // host name matches, so the TLS failure comes from the unknown issuer.
  ScopedCertFile trust(stranger.cert_path());
  support::AsyncRunner runner;
  // The expected text is taken from the parser itself, which makes the case check that
  // connect_target passes the message on unchanged.
  const auto bad_proxy = network::parse_proxy_url("ftp://127.0.0.1:21");
  ASSERT_FALSE(bad_proxy);
  // The port is that of the SSH target, not of the proxy. Port 0 with an empty proxy tests a
  // direct attempt with an invalid target.
  struct Case {
    std::uint16_t port;
    std::string proxy;
    std::string expected;
  } cases[] = {
      {server.port(), "ftp://127.0.0.1:21", bad_proxy.error()},
      {0, "", "连接目标无效"},
      {server.port(), "https://localhost:" + std::to_string(https.port()),
       "HTTPS 代理 TLS 握手失败，请检查证书和主机名"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(connect_and_use(runner, c.port, server, user, c.proxy), c.expected) << c.proxy;
  }
}

TEST(ProxyPath, ProbeThroughAProxy) {
  test_support::Sshd server;
  support::Tinyproxy http;
  support::AsyncRunner runner;
  protocol::Target target{"", "127.0.0.1", server.port(), "nobody", false};
  auto key = runner.run(probe_host_key(target, "http://127.0.0.1:" + std::to_string(http.port())));
  ASSERT_TRUE(key) << key.error();
  // The key must be that of the sshd behind the proxy, which shows the probe went through the
  // tunnel.
  EXPECT_EQ(*key, server.host_key());
  // The same target is reused with only its port spoiled; the probe must report the same text as a
  // full connection attempt.
  target.port = 0;
  auto refused = runner.run(probe_host_key(target, ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "连接目标无效");
}

}  // namespace
}  // namespace proxy
