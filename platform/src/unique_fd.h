#pragma once
// An owned file descriptor, closed when dropped. Internal to the layer.

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/unique_fd.h"

namespace platform::detail {

// The owned descriptor of the layer's public interface, used inside it too.
using UniqueFd = platform::UniqueFd;

// Reads a whole small file relative to `dir_fd` without following a final
// link; false with errno set on failure.
bool read_small_file(int dir_fd, const char *name, std::string *out, std::size_t limit = 1 << 20);

// Writes `data` to a new file `name` in `dir_fd` that must not exist yet
// (O_EXCL), so an existing file is never replaced; false with errno set.
bool write_new_file(int dir_fd, const char *name, std::string_view data, unsigned mode);

// Removes the temporary files that write_new_file(dir_fd, name, …) calls
// killed midway left. Only for a caller that excludes every other writer of
// `name`, whose temporaries it would take away.
void remove_temporaries_of(int dir_fd, const char *name);

}  // namespace platform::detail
