// ProxyCommand helper for tests and demos: connects to a local stream
// socket and hands the connected descriptor to the ssh client over its
// standard output (ssh -o ProxyUseFdpass=yes), so that the client speaks
// SSH directly on the socket.
//
//   pipe_fd_pass <socket path>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fd_pass.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pipe_fd_pass <socket path>\n");
    return 2;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) {
    std::fprintf(stderr, "socket path too long\n");
    return 2;
  }
  std::strcpy(address.sun_path, argv[1]);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  if (!tools::send_descriptor(STDOUT_FILENO, fd)) {
    std::perror("sendmsg");
    return 1;
  }
  return 0;
}
