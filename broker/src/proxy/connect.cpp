/*
 * Races one connection attempt against a credential change and the desktop's pipe, and separately
 * probes a target for its host key. Both take the network step as a TargetConnector, which
 * network_connector supplies for real targets. Within an attempt the socket moves from the
 * connector into the handshake and the resulting session into the login; the first step to fail
 * ends it with that step's text.
 */
#include "proxy/connect.h"

#include <vector>

#include "common/race.h"
#include "network/connect.h"
#include "proxy/authenticate.h"
#include "proxy/handshake.h"

namespace proxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

ConnectOutcome failed(std::string text) { return {ConnectOutcome::Failed{std::move(text)}}; }

asio::awaitable<ConnectOutcome> connect_steps(TargetConnector connector, const protocol::Profile &profile,
                                              const protocol::Secrets &secrets, ConnectLimits limits) {
  // Fixed before the connector runs, so connecting uses up handshake time: with the default 20 s
  // and 6 s spent connecting, 14 s remain.
  const Clock::time_point deadline = Clock::now() + limits.connect;
  auto socket = co_await connector(limits.connect);
  if (!socket) co_return failed(std::move(socket).error());

  TargetClientHandler handler{profile.hostKey, std::make_shared<HostKeySlot>()};
  auto session = co_await handshake_target(std::move(*socket), client_config(), std::move(handler), deadline);
  if (!session) co_return failed(std::move(session).error());

  // The login gets a fresh deadline, so a slow handshake does not shorten it; the default budgets
  // add up to 50 s.
  auto login =
      co_await authenticate_target(*session, profile.target, secrets, Clock::now() + limits.authenticate);
  if (!login) co_return failed(std::move(login).error());
  co_return ConnectOutcome{ConnectOutcome::Connected{std::move(*session)}};
}

// Finishing is the whole signal here, so the watch must stay suspended as long as nothing has
// changed.
asio::awaitable<ConnectOutcome> watch_branch(asio::awaitable<void> revision_watch) {
  co_await std::move(revision_watch);
  co_return ConnectOutcome{ConnectOutcome::CredentialsChanged{}};
}

asio::awaitable<ConnectOutcome> pipe_branch(asio::awaitable<ConnectOutcome::ClientGone> pipe_read) {
  co_return ConnectOutcome{co_await std::move(pipe_read)};
}

}  // namespace

asio::awaitable<ConnectOutcome> connect_target_with(TargetConnector connector,
                                                    const protocol::Profile &profile,
                                                    protocol::Secrets secrets,
                                                    asio::awaitable<void> revision_watch,
                                                    asio::awaitable<ConnectOutcome::ClientGone> pipe_read,
                                                    ConnectLimits limits) {
  std::vector<asio::awaitable<ConnectOutcome>> branches;
  // The branch keeps references, not copies: `secrets` lives in this coroutine's frame, but
  // `profile` is the caller's and must last until the race is over.
  branches.push_back(connect_steps(std::move(connector), profile, secrets, limits));
  branches.push_back(watch_branch(std::move(revision_watch)));
  branches.push_back(pipe_branch(std::move(pipe_read)));
  auto outcome = co_await common::race(std::move(branches));
  // Wiped only after the race, because connect_steps reads these same objects through its
  // reference.
  secrets.password.wipe();
  secrets.privateKey.wipe();
  co_return std::move(outcome.value);
}

asio::awaitable<common::Result<std::string>> probe_host_key_with(TargetConnector connector,
                                                                 Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  auto socket = co_await connector(limit);
  if (!socket) co_return std::move(socket).take_error();
  auto key = co_await probe_host_key_on(std::move(*socket), deadline);
  if (!key) co_return common::fail(kNoHostKey);
  co_return std::move(*key);
}

TargetConnector network_connector(std::string host, std::uint16_t port, std::string proxy) {
  // The captures live in the function object, not in the coroutine frame, so the connector must
  // outlive the awaitable it returns. connect_steps and probe_host_key_with therefore take it by
  // value.
  return [host = std::move(host), port, proxy = std::move(proxy)](
             Clock::duration limit) -> asio::awaitable<common::Result<platform::FileHandle>> {
    auto stream = co_await network::connect_with_deadline(host, port, proxy, limit);
    if (!stream) co_return std::move(stream).take_error();
    // A TLS stream keeps bridging to the handed-over descriptor on its own.
    auto fd = stream->release_descriptor();
    if (!fd) co_return std::move(fd).take_error();
    co_return platform::FileHandle(*fd);
  };
}

asio::awaitable<ConnectOutcome> connect_target(const protocol::Profile &profile, protocol::Secrets secrets,
                                               std::string proxy, asio::awaitable<void> revision_watch,
                                               asio::awaitable<ConnectOutcome::ClientGone> pipe_read,
                                               ConnectLimits limits) {
  // Host and port are copied into the connector; the profile itself is still needed afterwards for
  // the host key and login.
  auto connector = network_connector(profile.target.host, profile.target.port, std::move(proxy));
  co_return co_await connect_target_with(std::move(connector), profile, std::move(secrets),
                                         std::move(revision_watch), std::move(pipe_read), limits);
}

asio::awaitable<common::Result<std::string>> probe_host_key(const protocol::Target &target, std::string proxy,
                                                            Clock::duration limit) {
  // The body starts only when awaited, so `target` must still be alive then; afterwards the
  // connector has its own copies.
  co_return co_await probe_host_key_with(network_connector(target.host, target.port, std::move(proxy)),
                                         limit);
}

}  // namespace proxy
