/*
 * Hands a socket's ownership to a libssh session and closes the descriptor after a disconnect.
 */
#include "proxy/client_socket.h"

#include <unistd.h>

#include "proxy/host_key.h"
#include "proxy/libssh_handles.h"

namespace proxy {

common::Status give_socket(ssh_session session, platform::FileHandle &socket) {
  socket_t fd = socket.native();
  if (ssh_options_set(session, SSH_OPTIONS_FD, &fd) != SSH_OK) return common::fail(kCannotConnect);
  (void)socket.release();
  return common::ok();
}

void disconnect_and_close(ssh_session session) {
  // Read first: after ssh_disconnect the session no longer knows the descriptor.
  const socket_t fd = ssh_get_fd(session);
  ssh_disconnect(session);
  if (fd != SSH_INVALID_SOCKET) ::close(fd);
}

}  // namespace proxy
