/*
 * Replaces the global allocation operators so that a block can be inspected while its bytes are
 * still in place. operator new stores the requested size in front of the block; operator delete
 * reads it back, passes block and size to inspect() and only then frees the memory. Between
 * watch_frees() and stop_watching(), inspect() adds to thread-local counters, so frees made on
 * other threads are not counted.
 */
#include "freed_memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace protocol::testing {
namespace {

// The size of each block sits in front of it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

thread_local bool watching = false;
thread_local std::string_view watched_marker;
thread_local std::size_t watched_size = 0;
thread_local FreedMemory seen;
// The order of frees, kept without allocating.
constexpr std::size_t kOrderSlots = 4096;
thread_local const void *order[kOrderSlots];
thread_local std::size_t order_count = 0;

void inspect(const void *block, std::size_t size) {
  if (!watching) return;
  // Once the 4096 slots are full, later frees still count but have no position.
  if (order_count < kOrderSlots) order[order_count++] = block;
  // An empty marker would match every block, so it turns this check off.
  if (!watched_marker.empty() && memmem(block, size, watched_marker.data(), watched_marker.size()))
    ++seen.blocks_with_marker;
  if (watched_size != 0 && size == watched_size) {
    ++seen.blocks_of_size;
    const auto *bytes = static_cast<const unsigned char *>(block);
    for (std::size_t i = 0; i < size; ++i)
      if (bytes[i] != 0) {
        ++seen.dirty_blocks_of_size;
        break;
      }
  }
}

}  // namespace

void watch_frees(std::string_view marker, std::size_t size) {
  // Only the view is kept: the marker's characters must outlive the watch.
  watched_marker = marker;
  watched_size = size;
  seen = {};
  order_count = 0;
  watching = true;
}

FreedMemory stop_watching() {
  watching = false;
  return seen;
}

long free_position(const void *block) {
  // An address freed twice reports its first position.
  for (std::size_t i = 0; i < order_count; ++i)
    if (order[i] == block) return static_cast<long>(i);
  return -1;
}

}  // namespace protocol::testing

void *operator new(std::size_t size) {
  auto *base = static_cast<unsigned char *>(std::malloc(size + protocol::testing::kHeader));
  if (!base) throw std::bad_alloc();
  std::memcpy(base, &size, sizeof size);
  return base + protocol::testing::kHeader;
}

void operator delete(void *block) noexcept {
  if (!block) return;
  auto *base = static_cast<unsigned char *>(block) - protocol::testing::kHeader;
  std::size_t size;
  std::memcpy(&size, base, sizeof size);
  protocol::testing::inspect(block, size);
  std::free(base);
}

void operator delete(void *block, std::size_t) noexcept { operator delete(block); }
