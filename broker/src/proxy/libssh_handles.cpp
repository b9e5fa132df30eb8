/*
 * Runs ssh_init() on the first call; concurrent callers wait for it.
 */
#include "proxy/libssh_handles.h"

#include <mutex>

namespace proxy {

void ensure_libssh_ready() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

}  // namespace proxy
