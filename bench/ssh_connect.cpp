// Upstream login latency: our client (TCP connect, handshake with the
// host-key check, public-key login) against the OpenSSH client doing the
// same login and running `true`, both against one local sshd. Needs root
// (the server and a throw-away user).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>

#include "keys/private_key.h"
#include "proxy/authenticate.h"
#include "proxy/handshake.h"
#include "support/isolated_run.h"
#include "support/sshd.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Milliseconds from the start of a login to the end of its handshake, summed over calls of `ours`.
// A failed handshake adds nothing; `main` divides the sum by the number of rounds.
double handshake_total = 0;

// Each call builds its own io_context, so setting that up and the TCP connect count towards the
// returned milliseconds. A failed login is reported on stderr but still timed, so its time enters
// the average too.
double ours(const test_support::Sshd &server, const protocol::Target &target,
            const protocol::Secrets &secrets) {
  auto start = Clock::now();
  asio::io_context context;
  bool ok = false;
  auto attempt = [&]() -> asio::awaitable<void> {
    proxy::TargetClientHandler handler{server.host_key(), std::make_shared<proxy::HostKeySlot>()};
    auto session = co_await proxy::handshake_target(
        platform::FileHandle(test_support::connect_loopback(server.port())), proxy::client_config(),
        std::move(handler), Clock::now() + std::chrono::seconds(10));
    if (!session) co_return;
    handshake_total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto login = co_await proxy::authenticate_target(*session, target, secrets,
                                                     Clock::now() + std::chrono::seconds(10));
    ok = login.has_value();
    session->disconnect("bye");
  };
  // The coroutine reaches its captures through the `attempt` closure, so that has to be a named
  // local that outlives `run()`. `detached` drops the outcome, which is why success travels
  // through `ok`.
  asio::co_spawn(context, attempt(), asio::detached);
  context.run();
  if (!ok) std::fprintf(stderr, "our login failed\n");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// BatchMode makes ssh fail instead of waiting at a prompt, and `-F /dev/null` keeps local
// configuration out of the timing. The arguments are pasted into a shell command unquoted, so they
// must hold no spaces or shell characters.
double openssh(const test_support::Sshd &server, const std::string &user, const std::string &key_file) {
  auto start = Clock::now();
  auto result = test_support::shell_command(
      "ssh -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -F /dev/null -i " +
      key_file + " -p " + std::to_string(server.port()) + " " + user + "@127.0.0.1 true 2>/dev/null");
  if (result.status != 0) std::fprintf(stderr, "ssh failed\n");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (test_support::isolation_wanted(argc, argv)) return test_support::run_isolated(argc, argv);
  test_support::LoginUser user;
  test_support::Sshd server;
  support::TempDir keys;
  const std::string key_file = keys.file("id_ed25519");
  // The key has an empty passphrase because the ssh run in batch mode could not ask for one.
  test_support::shell_command("ssh-keygen -q -t ed25519 -N '' -f " + key_file + " </dev/null");
  const std::string key_text = test_support::shell_command("cat " + key_file).output;
  server.authorize(test_support::shell_command("cat " + key_file + ".pub").output);
  protocol::Target target{"", "127.0.0.1", server.port(), user.name(), true};
  protocol::Secrets secrets{common::SecretString(), common::SecretString(key_text)};

  constexpr int kRounds = 30;
  ours(server, target, secrets);  // warm-up
  openssh(server, user.name(), key_file);
  // Drops the handshake time that the warm-up login added.
  handshake_total = 0;
  double our_total = 0, their_total = 0;
  // The two clients take turns, so a change in machine load during the run affects both totals
  // alike.
  for (int i = 0; i < kRounds; ++i) {
    our_total += ours(server, target, secrets);
    their_total += openssh(server, user.name(), key_file);
  }
  std::printf("upstream login (handshake + public-key authentication), %d rounds, ed25519 key\n", kRounds);
  std::printf("  ours:          %8.2f ms per login (%.2f ms of it until the handshake ends)\n",
              our_total / kRounds, handshake_total / kRounds);
  std::printf("  OpenSSH ssh:   %8.2f ms per login (plus its process start and running `true`)\n",
              their_total / kRounds);
  // Both totals cover the same number of rounds, so their ratio is that of the means: 300 ms
  // against 600 ms gives 0.50, and below 1 ours is faster.
  std::printf("  ratio ours/ssh: %.2f\n", our_total / their_total);
  return 0;
}
