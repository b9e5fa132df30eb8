#include "common/paged_bytes.h"

#include <algorithm>
#include <cstring>

#include "common/secret.h"

namespace common {

namespace {

// A short request's chunks come from the heap, each as large as all before
// it; from kHeapBytes on, the chunks are whole huge pages. Filling one costs
// about as much as 10 to 30 small pages (see platform::allocate_pages): far
// less for a long listing, too much for a short one.
constexpr std::size_t kFirstChunk = 16 * 1024;
constexpr std::size_t kHeapBytes = 128 * 1024;

}  // namespace

void PagedBytes::ChunkFree::operator()(std::uint8_t *chunk) const noexcept {
  // Only what was written: the rest of a chunk may never have been touched.
  if (wipe == Wipe::Yes) wipe_memory(chunk, used);
  PageAllocator<std::uint8_t>().deallocate(chunk, capacity);
}

std::span<const std::uint8_t> PagedBytes::append(std::span<const std::uint8_t> bytes) {
  if (chunks_.empty() ||
      chunks_.back().get_deleter().capacity - chunks_.back().get_deleter().used < bytes.size()) {
    const std::size_t next = total_ < kHeapBytes ? std::max(kFirstChunk, total_) : platform::kHugePageBytes;
    const std::size_t capacity = std::max(bytes.size(), next);
    chunks_.emplace_back(PageAllocator<std::uint8_t>().allocate(capacity), ChunkFree{capacity, 0, wipe_});
    total_ += capacity;
  }
  ChunkFree &chunk = chunks_.back().get_deleter();
  std::uint8_t *at = chunks_.back().get() + chunk.used;
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  chunk.used += bytes.size();
  return {at, bytes.size()};
}

}  // namespace common
