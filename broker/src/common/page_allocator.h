#pragma once
// An allocator for buffers that grow to megabytes for one request and are
// then dropped (the rows a listing reads). Small blocks come from the heap;
// from kPagesFrom on, from pages mapped for the block alone (see
// platform::allocate_pages): the heap gives such blocks back when they are
// freed, so every request would fill fresh memory a 4 KiB page at a time.

#include <cstddef>
#include <new>

#include "platform/memory.h"

namespace common {

// Where one huge page costs less to fill than the small pages it replaces
// (64 faults of about 12 us against one of 0.1 to 0.4 ms).
inline constexpr std::size_t kPagesFrom = 256 * 1024;

template <class T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() noexcept = default;
  template <class U>
  PageAllocator(const PageAllocator<U> &) noexcept {}  // NOLINT

  T *allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kPagesFrom) return static_cast<T *>(::operator new(bytes));
    void *block = platform::allocate_pages(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T *>(block);
  }
  void deallocate(T *p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kPagesFrom) {
      ::operator delete(p);
    } else {
      platform::free_pages(p, bytes);
    }
  }
  template <class U>
  bool operator==(const PageAllocator<U> &) const noexcept {
    return true;
  }
};

}  // namespace common
