#pragma once
// This test binary replaces the global operator new and delete so that it
// can look at every block just before it goes back to the heap: whether it
// still holds a marker text, and whether a block of a chosen size is all
// zeros. Kept in a binary of its own so that no other suite runs on it.

#include <cstddef>
#include <string_view>

namespace protocol::testing {

struct FreedMemory {
  std::size_t blocks_with_marker = 0;  // freed while still holding the marker
  std::size_t blocks_of_size = 0;      // freed blocks of exactly the watched size
  std::size_t dirty_blocks_of_size = 0;
};

// Watches the frees of this thread from now until stop_watching().
void watch_frees(std::string_view marker, std::size_t size = 0);
FreedMemory stop_watching();

// The position of `block` in the order of frees seen while watching, or -1.
long free_position(const void *block);

}  // namespace protocol::testing
