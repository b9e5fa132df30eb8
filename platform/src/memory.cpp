#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace platform {

void return_large_blocks_promptly() {
  // Setting the threshold at all also turns its automatic raising off.
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void limit_heap_arenas() { (void)mallopt(M_ARENA_MAX, 4); }

void release_free_memory() { (void)malloc_trim(0); }

namespace {

std::size_t whole_huge_pages(std::size_t size) {
  return (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

}  // namespace

void *allocate_pages(std::size_t size) {
  if (size == 0 || size > SIZE_MAX / 2) return nullptr;
  const std::size_t length = whole_huge_pages(size);
  // One huge page more than needed, so that the block can start on a huge
  // page's boundary; the ends outside it are unmapped again.
  void *mapped =
      ::mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t block = (start + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
  const std::uintptr_t end = start + length + kHugePageBytes;
  if (block != start) (void)::munmap(mapped, block - start);
  if (end != block + length) (void)::munmap(reinterpret_cast<void *>(block + length), end - block - length);
  // Only a hint: without huge pages the block is filled page by page.
  (void)::madvise(reinterpret_cast<void *>(block), length, MADV_HUGEPAGE);
  return reinterpret_cast<void *>(block);
}

void free_pages(void *block, std::size_t size) noexcept {
  if (block != nullptr) (void)::munmap(block, whole_huge_pages(size));
}

}  // namespace platform
