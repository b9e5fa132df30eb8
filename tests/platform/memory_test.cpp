#include "platform/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

void *volatile sink;

// A large block freed and then asked for again (a frame after a frame) is
// mapped on its own, not taken from the heap, so freeing it gives it back.
TEST(Memory, LargeBlocksStayMappedAfterTheFirstIsFreed) {
  return_large_blocks_promptly();
  constexpr std::size_t kFrame = 2 * 1024 * 1024;
  for (int round = 0; round < 3; ++round) {
    void *block = std::malloc(kFrame);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, kFrame);
    sink = block;  // kept from being optimised away
    EXPECT_GE(mallinfo2().hblkhd, kFrame) << "round " << round;
    std::free(block);
  }
}

}  // namespace
}  // namespace platform
