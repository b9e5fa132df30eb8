#pragma once
// The socket of a libssh client session, closed exactly once.
//
// libssh 0.10 closes the descriptor it was given with SSH_OPTIONS_FD when
// the session fails to connect or is freed after connecting, but
// ssh_disconnect lets go of it open (also after a failed write). Closing it
// ourselves after libssh did would close whatever another thread had
// opened under the same number in the meantime. So libssh owns the socket
// from ssh_connect on, and only a disconnect leaves the close to us.

#include "common/result.h"
#include "platform/paths.h"

struct ssh_session_struct;

namespace proxy {

// Hands the socket to the session; on failure the caller keeps it. Call it
// last before ssh_connect: a session that never connects does not close it.
common::Status give_socket(ssh_session_struct *session, platform::FileHandle &socket);

// ssh_disconnect, then the socket it let go of is closed.
void disconnect_and_close(ssh_session_struct *session);

}  // namespace proxy
