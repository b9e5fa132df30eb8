#include "platform/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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

// A page block starts on a huge page's boundary, is zero-filled and
// writable to its end, and is unmapped as a whole when freed, whatever
// size was asked for.
TEST(Memory, PageBlocksAreWholeHugePagesGivenBackWhenFreed) {
  EXPECT_EQ(allocate_pages(0), nullptr);
  const long page = ::sysconf(_SC_PAGESIZE);
  for (const std::size_t size :
       {std::size_t{1}, kHugePageBytes - 1, kHugePageBytes, 2 * kHugePageBytes + 3}) {
    SCOPED_TRACE(size);
    auto *block = static_cast<unsigned char *>(allocate_pages(size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kHugePageBytes, 0u);
    const std::size_t whole = (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[whole - 1], 0);
    block[0] = 1;
    block[whole - 1] = 1;
    free_pages(block, size);
    // mincore fails with ENOMEM on addresses that are not mapped.
    unsigned char resident = 0;
    EXPECT_NE(::mincore(block, static_cast<std::size_t>(page), &resident), 0);
    EXPECT_NE(
        ::mincore(block + whole - static_cast<std::size_t>(page), static_cast<std::size_t>(page), &resident),
        0);
  }
}

}  // namespace
}  // namespace platform
