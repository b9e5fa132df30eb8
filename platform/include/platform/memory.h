#pragma once
// The process heap, and pages mapped for large buffers of their own.

#include <cstddef>

namespace platform {

// Blocks of 128 KiB and more (request frames, the larger parts of a parsed
// message) are mapped on their own and given back to the system as soon as
// they are freed. By default the allocator raises that threshold after the
// first such block is freed and keeps later ones in its heap, so a burst of
// large frames would leave the service holding their memory long after.
void return_large_blocks_promptly();

// At most a few heaps for all threads. The allocator gives threads that
// meet on a heap lock heaps of their own, up to eight per core, and each
// keeps what its threads freed; the relay runs two threads per connection.
void limit_heap_arenas();

// Gives the free parts of every heap back to the system, as after a relayed
// session: what it used is not kept until the heap happens to shrink.
void release_free_memory();

// VirtualAlloc and VirtualFree for a buffer that grows to megabytes for one
// request and is then dropped (a listing's rows): a mapping of its own,
// zero-filled, given back as soon as it is freed. Where the system has huge
// pages the block is filled in them: each fresh page costs a fault when it is
// first written, and on a virtual machine a fault per 4 KiB page (about
// 12 us) was most of the time spent filling such a buffer, against one of
// 0.1 to 0.4 ms per 2 MiB. The size is rounded up to whole huge pages; null
// when nothing could be mapped.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} * 1024 * 1024;
void *allocate_pages(std::size_t size);
// `size` as given to allocate_pages.
void free_pages(void *block, std::size_t size) noexcept;

}  // namespace platform
