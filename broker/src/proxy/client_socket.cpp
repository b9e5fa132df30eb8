#include "proxy/client_socket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proxy/host_key.h"
#include "proxy/libssh_handles.h"

namespace proxy {

namespace {

// Whether `fd` is open on the very socket that `own` refers to.
bool same_socket(int fd, int own) {
  struct stat mine {};
  struct stat theirs {};
  return ::fstat(own, &mine) == 0 && ::fstat(fd, &theirs) == 0 && mine.st_dev == theirs.st_dev &&
         mine.st_ino == theirs.st_ino;
}

}  // namespace

common::Status ClientSocket::attach(ssh_session session) const {
  socket_t given = ::fcntl(own_.native(), F_DUPFD_CLOEXEC, 0);
  if (given < 0) return common::fail(kCannotConnect);
  if (ssh_options_set(session, SSH_OPTIONS_FD, &given) != SSH_OK) {
    ::close(given);
    return common::fail(kCannotConnect);
  }
  return common::ok();
}

void ClientSocket::disconnect(ssh_session session) const {
  const socket_t given = ssh_get_fd(session);
  ssh_disconnect(session);
  if (given != SSH_INVALID_SOCKET && own_.valid() && same_socket(given, own_.native())) ::close(given);
}

}  // namespace proxy
