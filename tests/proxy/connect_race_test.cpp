/*
 * Runs connection attempts against local servers and checks which event ends each one: success, a
 * failed step, a time limit, a byte or a close from the desktop side, or a revision change. Race
 * supplies the event loop and the socket pair, and its run() starts the attempt with a connector
 * and a watch, then drives the loop until nothing is left to do. Tests for the losing side use a
 * server that stays silent or stalls, so that only the intended event can finish first. The host
 * key probe is run in the same way through probe().
 */
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "proxy/connect.h"
#include "support/scripted_ssh.h"
#include "support/sshd.h"

namespace proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;

// A connector that reaches 127.0.0.1:port directly, as the network layer
// would for a direct target.
TargetConnector loopback(std::uint16_t port) {
  // The limit is ignored here. The port is captured in the function object and not in the
  // coroutine's frame, so that object must outlive the awaitable it returns.
  return
      [port](std::chrono::steady_clock::duration) -> asio::awaitable<common::Result<platform::FileHandle>> {
        co_return platform::FileHandle(test_support::connect_loopback(port));
      };
}

// The same connection, made only once the connect limit has run out.
TargetConnector slow(TargetConnector connector) {
  return [connector](std::chrono::steady_clock::duration limit)
             -> asio::awaitable<common::Result<platform::FileHandle>> {
    // Waiting for the whole limit before connecting uses up the budget: with 100 ms the connection
    // is handed over only after those 100 ms, which leaves nothing for the handshake.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
    co_return co_await connector(limit);
  };
}

using Watch = std::function<asio::awaitable<void>()>;

// A revision watch that reports a change after `delay`.
Watch firing_after(std::chrono::steady_clock::duration delay) {
  return [delay]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  };
}

// A revision watch that reports a change once `ready` holds (checked every 10 ms).
Watch firing_when(std::function<bool()> ready) {
  return [ready]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The condition is checked before the first wait, so one that already holds ends the watch at
    // once. Between checks the coroutine is suspended, which lets the attempt run on the same
    // thread.
    while (!ready()) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
}

// The context is declared before the sockets because they are built on it and must be destroyed
// before it.
struct Race {
  asio::io_context context;
  Socket desktop{context};
  Socket service{context};
  Race() { asio::local::connect_pair(desktop, service); }

  ConnectOutcome run(TargetConnector connector, const protocol::Profile &profile, const std::string &password,
                     Watch watch = firing_after(std::chrono::hours(1)), ConnectLimits limits = {}) {
    // The outcome is produced inside the coroutine, so an optional holds its place until then.
    std::optional<ConnectOutcome> outcome;
    protocol::Secrets secrets{common::SecretString(password), common::SecretString()};
    // The coroutine works on the locals of run() by reference. That holds because context.run()
    // below finishes before they go out of scope.
    auto task = [&]() -> asio::awaitable<void> {
      outcome.emplace(co_await connect_target_with(std::move(connector), profile, std::move(secrets), watch(),
                                                   read_one_byte(service), limits));
    };
    asio::co_spawn(context, task(), asio::detached);
    // run() returns only when no work is left, so the losing branches have to be cancelled as
    // well. A default watch left waiting would hold the test for its full hour.
    context.run();
    return std::move(*outcome);
  }
};

protocol::Profile profile_for(std::uint16_t port, const std::string &user, std::string host_key) {
  protocol::Profile profile;
  profile.target = {"", "127.0.0.1", port, user, false};
  profile.hostKey = std::move(host_key);
  return profile;
}

// For any other outcome this gives a fixed text, so a comparison or an assertion message can use
// it without checking the alternative first.
std::string failure(const ConnectOutcome &outcome) {
  auto *failed = std::get_if<ConnectOutcome::Failed>(&outcome.value);
  return failed ? failed->text : "(not a failure)";
}

TEST(ConnectRace, ConnectsAndHandsOverTheSession) {
  test_support::LoginUser user;
  test_support::Sshd server;
  Race race;
  auto outcome = race.run(loopback(server.port()), profile_for(server.port(), user.name(), server.host_key()),
                          user.password());
  auto *connected = std::get_if<ConnectOutcome::Connected>(&outcome.value);
  ASSERT_TRUE(connected) << failure(outcome);
  EXPECT_TRUE(connected->session.valid());
  // The session alone does not show how the login was made; the server's log confirms that it was
  // by password and for this user.
  EXPECT_TRUE(server.wait_for_log("Accepted password for " + user.name(), test_support::kPeerLimit));
}

TEST(ConnectRace, ConnectStepFailuresKeepTheirTexts) {
  test_support::LoginUser user;
  test_support::Sshd server;
  support::SilentListener silent;
  // The first limit covers the network step and the handshake together, the second the login. Thus
  // {150ms, 30s} against a silent server gives the connect text, and {20s, 0s} against a working
  // one the login text. An empty stored key is refused with the same text as a changed one, so an
  // unknown server is not accepted on first contact.
  struct Case {
    const char *what;
    TargetConnector connector;
    std::string host_key;
    std::string password;
    ConnectLimits limits;
    std::string expected;
  } cases[] = {
      {"network",
       [](auto) -> asio::awaitable<common::Result<platform::FileHandle>> {
         co_return common::fail("网络连接或代理握手超时");
       },
       server.host_key(),
       user.password(),
       {},
       "网络连接或代理握手超时"},
      {"silent server",
       loopback(silent.port()),
       server.host_key(),
       user.password(),
       {150ms, 30s},
       "服务器连接超时"},
      {"changed key",
       loopback(server.port()),
       test_support::Sshd().host_key(),
       user.password(),
       {},
       "服务器主机指纹已变化，连接已阻止。请在编辑终端窗口，点击『核对主机指纹』，重新核对指纹。"},
      {"empty key",
       loopback(server.port()),
       "",
       user.password(),
       {},
       "服务器主机指纹已变化，连接已阻止。请在编辑终端窗口，点击『核对主机指纹』，重新核对指纹。"},
      {"wrong password", loopback(server.port()), server.host_key(), "wrong", {}, "认证被服务器拒绝"},
      {"login limit", loopback(server.port()), server.host_key(), user.password(), {20s, 0s}, "SSH 认证超时"},
      // The network step used the whole budget: a healthy server gets no
      // time for the handshake.
      {"shared budget",
       slow(loopback(server.port())),
       server.host_key(),
       user.password(),
       {100ms, 30s},
       "服务器连接超时"},
  };
  for (auto &c : cases) {
    // Each case needs its own Race: an io_context that has run out of work stays stopped until it
    // is restarted.
    Race race;
    auto outcome = race.run(std::move(c.connector), profile_for(server.port(), user.name(), c.host_key),
                            c.password, firing_after(std::chrono::hours(1)), c.limits);
    EXPECT_EQ(failure(outcome), c.expected) << c.what;
  }
}

TEST(ConnectRace, ADesktopByteEndsTheAttemptAsClientGone) {
  support::SilentListener silent;
  test_support::Sshd server;
  Race race;
  // Counted once the servers and the socket pair are open, so a difference afterwards can only
  // come from the attempt.
  const std::size_t before = test_support::open_descriptor_count();
  // The byte waits in the socket's buffer before the attempt starts, and the silent target keeps
  // the connection from finishing first.
  asio::write(race.desktop, asio::buffer("S", 1));
  auto outcome =
      race.run(loopback(silent.port()), profile_for(server.port(), "nobody", server.host_key()), "pw");
  auto *gone = std::get_if<ConnectOutcome::ClientGone>(&outcome.value);
  ASSERT_TRUE(gone) << failure(outcome);
  EXPECT_EQ(gone->byte, std::optional<std::uint8_t>('S'));
  // The abandoned connection to the target is closed as well.
  EXPECT_EQ(test_support::open_descriptor_count(), before);
}

TEST(ConnectRace, AClosedPipeEndsTheAttemptAsClientGone) {
  support::SilentListener silent;
  test_support::Sshd server;
  Race race;
  // Closing the desktop end beforehand makes the read end at once with eof and no byte, which
  // tells a closed pipe from a byte sent on purpose.
  race.desktop.close();
  auto outcome =
      race.run(loopback(silent.port()), profile_for(server.port(), "nobody", server.host_key()), "pw");
  auto *gone = std::get_if<ConnectOutcome::ClientGone>(&outcome.value);
  ASSERT_TRUE(gone) << failure(outcome);
  EXPECT_FALSE(gone->byte);
  EXPECT_EQ(gone->error, asio::error::eof);
}

TEST(ConnectRace, ARevisionChangeEndsTheAttempt) {
  support::SilentListener silent;
  test_support::Sshd server;
  Race race;
  auto outcome = race.run(loopback(silent.port()), profile_for(server.port(), "nobody", server.host_key()),
                          "pw", firing_after(30ms));
  EXPECT_TRUE(std::holds_alternative<ConnectOutcome::CredentialsChanged>(outcome.value)) << failure(outcome);
}

TEST(ConnectRace, ARevisionChangeDuringLoginClosesTheHalfBuiltSession) {
  test_support::ScriptedSshServer server({.methods = SSH_AUTH_METHOD_PASSWORD, .stall_password = true});
  Race race;
  const protocol::Profile profile = profile_for(server.port(), "alice", server.host_key());
  // The watch fires only after the server has recorded the password request, which puts the change
  // in the middle of the login without relying on a fixed delay.
  auto outcome = race.run(loopback(server.port()), profile, "pw", firing_when([&] {
                            return server.events().size() >= 2;  // "none", then the password request
                          }));
  EXPECT_TRUE(std::holds_alternative<ConnectOutcome::CredentialsChanged>(outcome.value)) << failure(outcome);
  // The server notices the close in its own time, so the full list of events is compared only
  // after "closed" has arrived.
  EXPECT_TRUE(server.wait_for_event("closed", test_support::kPeerLimit));
  EXPECT_EQ(server.events(), (std::vector<std::string>{"none", "password", "closed"}));
}

TEST(ConnectRace, AServerThatHangsMidLoginHitsTheLoginLimit) {
  test_support::ScriptedSshServer server({.methods = SSH_AUTH_METHOD_PASSWORD, .stall_password = true});
  Race race;
  const protocol::Profile profile = profile_for(server.port(), "alice", server.host_key());
  // With 20 s for connecting and 200 ms for the login, the stalled password request is what runs
  // out of time.
  auto outcome =
      race.run(loopback(server.port()), profile, "pw", firing_after(std::chrono::hours(1)), {20s, 200ms});
  EXPECT_EQ(failure(outcome), "SSH 认证超时");
  EXPECT_TRUE(server.wait_for_event("closed", test_support::kPeerLimit));
}

std::string probe(TargetConnector connector, std::chrono::milliseconds limit = 10s) {
  asio::io_context context;
  std::optional<common::Result<std::string>> result;
  auto task = [&]() -> asio::awaitable<void> {
    result.emplace(co_await probe_host_key_with(connector, limit));
  };
  asio::co_spawn(context, task(), asio::detached);
  context.run();
  // The three levels are the optional, the result inside it and its text. The "error: " prefix
  // keeps a failure from passing for a key.
  return *result ? **result : "error: " + result->error();
}

TEST(HostKeyProbe, AnswersThePresentedKeyOrOneText) {
  test_support::Sshd server;
  support::SilentListener silent;
  EXPECT_EQ(probe(loopback(server.port())), server.host_key());
  // A silent server gives the probe's general text, while an error from the connector itself comes
  // through unchanged, as the refused case shows.
  EXPECT_EQ(probe(loopback(silent.port()), 100ms), "error: 无法获取目标主机指纹，请检查地址和网络");
  auto refused = [](auto) -> asio::awaitable<common::Result<platform::FileHandle>> {
    co_return common::fail("连接目标无效");
  };
  EXPECT_EQ(probe(refused), "error: 连接目标无效");
  // The probe never logs in.
  EXPECT_EQ(server.log().find("userauth"), std::string::npos);
}

}  // namespace
}  // namespace proxy
