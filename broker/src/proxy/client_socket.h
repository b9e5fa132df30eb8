#pragma once
// The socket of a libssh client session, closed exactly once.
//
// libssh 0.10 closes the descriptor it was given with SSH_OPTIONS_FD when
// the session fails or is freed after connecting, but not when it never
// connected, and ssh_disconnect lets go of it open unless its last write
// failed. Closing that descriptor ourselves as well would close whatever
// another thread had opened under the same number in the meantime. So the
// session is given a duplicate of its own and ours stays open: which of the
// two libssh still holds can always be told, because our reference keeps
// the socket, and with it its identity, alive.

#include "common/result.h"
#include "platform/paths.h"

struct ssh_session_struct;

namespace proxy {

class ClientSocket {
 public:
  ClientSocket() = default;
  explicit ClientSocket(platform::FileHandle own) : own_(std::move(own)) {}

  // Gives the session its duplicate. Call it last before ssh_connect: a
  // session that never connects leaves its duplicate to no one.
  common::Status attach(ssh_session_struct *session) const;

  // ssh_disconnect, then the session's duplicate is closed if libssh let go
  // of it still open.
  void disconnect(ssh_session_struct *session) const;

  int native() const { return own_.native(); }

 private:
  platform::FileHandle own_;
};

}  // namespace proxy
