#pragma once
// The process heap.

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

}  // namespace platform
