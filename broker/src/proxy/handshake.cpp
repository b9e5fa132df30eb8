#include "proxy/handshake.h"

#include <fcntl.h>

#include <boost/asio/this_coro.hpp>

#include "proxy/client_socket.h"
#include "proxy/libssh_handles.h"
#include "proxy/session_io.h"

namespace proxy {

namespace asio = boost::asio;

namespace {

constexpr int kTimedOut = -100;

// A configured, non-blocking session over the socket, ready for ssh_connect.
common::Result<SessionHandle> new_session(platform::FileHandle &socket, const TargetClientConfig &config) {
  ensure_libssh_ready();
  // The network layer hands over a blocking descriptor; libssh in
  // non-blocking mode must never sit in a read or write.
  int flags = ::fcntl(socket.native(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.native(), F_SETFL, flags | O_NONBLOCK) != 0)
    return common::fail(kCannotConnect);
  SessionHandle session(ssh_new());
  if (!session) return common::fail(kCannotConnect);
  VARKO_TRY(apply_client_config(session.get(), config));
  ssh_set_blocking(session.get(), 0);
  VARKO_TRY(give_socket(session.get(), socket));
  return session;
}

}  // namespace

asio::awaitable<common::Result<TargetSession>> handshake_target(
    platform::FileHandle socket, std::shared_ptr<const TargetClientConfig> config,
    TargetClientHandler handler, Clock::time_point deadline) {
  auto made = new_session(socket, *config);
  if (!made) co_return std::move(made).take_error();
  SessionHandle session = std::move(*made);
  SessionIo io(co_await asio::this_coro::executor, session.get());
  int rc = co_await io.drive([&] { return ssh_connect(session.get()); }, SSH_AGAIN, kTimedOut, deadline);
  if (rc == kTimedOut) co_return common::fail(kServerTimeout);
  if (rc != SSH_OK) co_return common::fail(host_key_verdict(handler));

  // The key exchange is complete and nothing else has been sent yet: the
  // server's key is judged before any authentication byte leaves.
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session.get(), &raw) != SSH_OK)
    co_return common::fail(host_key_verdict(handler));
  KeyHandle key(raw);
  auto accepted = handler.check_server_key(key.get());
  if (!accepted || !*accepted) co_return common::fail(host_key_verdict(handler));
  co_return TargetSession(session.release(), std::move(config), std::move(handler));
}

asio::awaitable<std::optional<std::string>> probe_host_key_on(platform::FileHandle socket,
                                                              Clock::time_point deadline) {
  TargetClientHandler handler{"", std::make_shared<HostKeySlot>()};
  auto slot = handler.presented_host_key;
  (void)co_await handshake_target(std::move(socket), client_config(), std::move(handler), deadline);
  co_return slot->copy();
}

}  // namespace proxy
