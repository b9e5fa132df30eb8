#pragma once
// The process heap.

namespace platform {

// Blocks of 128 KiB and more (request frames, the larger parts of a parsed
// message) are mapped on their own and given back to the system as soon as
// they are freed. By default the allocator raises that threshold after the
// first such block is freed and keeps later ones in its heap, so a burst of
// large frames would leave the service holding their memory long after.
void return_large_blocks_promptly();

}  // namespace platform
