#pragma once
// An owned file descriptor, closed when dropped. Internal to the layer.

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace platform::detail {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Reads a whole small file relative to `dir_fd` without following a final
// link; false with errno set on failure.
bool read_small_file(int dir_fd, const char *name, std::string *out, std::size_t limit = 1 << 20);

// Writes `data` to a new file `name` in `dir_fd` that must not exist yet
// (O_EXCL), so an existing file is never replaced; false with errno set.
bool write_new_file(int dir_fd, const char *name, std::string_view data, unsigned mode);

}  // namespace platform::detail
