/*
 * Closes the held descriptor on destruction or before taking over another; a negative value holds
 * none.
 */
#include "proxy/owned_fd.h"

#include <unistd.h>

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

}  // namespace proxy
