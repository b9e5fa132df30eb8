#pragma once
// Handing a connected descriptor to another process over a Unix socket, as
// ssh -o ProxyUseFdpass=yes expects it from its proxy command: one data byte
// carrying the descriptor. Shared by the test and demo tools only.

#include <sys/socket.h>

#include <cstring>

namespace tools {

// True when `fd` went out over the socket `to`.
inline bool send_descriptor(int to, int fd) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr *header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  return ::sendmsg(to, &message, 0) == 1;
}

}  // namespace tools
