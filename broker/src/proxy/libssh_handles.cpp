#include "proxy/libssh_handles.h"

#include <unistd.h>

#include <mutex>

namespace proxy {

OwnedFd &OwnedFd::operator=(OwnedFd &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

void ensure_libssh_ready() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

}  // namespace proxy
