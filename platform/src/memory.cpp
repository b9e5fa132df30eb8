#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void return_large_blocks_promptly() {
  // Setting the threshold at all also turns its automatic raising off.
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace platform
