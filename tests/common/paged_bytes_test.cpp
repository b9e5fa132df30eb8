// Pieces written into paged storage keep their bytes and their place while
// the storage grows from heap chunks to huge pages, whatever their sizes.

#include "common/paged_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace common {
namespace {

// Bytes step by 7 modulo 256, so seed 3 gives 3, 10, 17. As 7 is odd, the pattern repeats only
// after 256 bytes, and a shifted copy shows up as a mismatch.
std::vector<std::uint8_t> piece_of(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> piece(size);
  for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<std::uint8_t>(seed + i * 7);
  return piece;
}

TEST(PagedBytes, PiecesStayWhereTheyWereWritten) {
  struct Case {
    const char *name;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"empty pieces", {0, 0, 5, 0}},
      {"rows of a long listing", std::vector<std::size_t>(12000, 420)},
      {"a piece larger than a huge page between small ones", {100, 5 * 1024 * 1024 + 3, 100, 70000}},
      {"pieces that just miss the room left", {16 * 1024 - 1, 2, 16 * 1024, 32 * 1024 + 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh storage for each case, so that growth starts over. It has to outlive the spans in
    // `kept`, which own nothing.
    PagedBytes storage(PagedBytes::Wipe::Yes);
    std::vector<std::vector<std::uint8_t>> written;
    std::vector<std::span<const std::uint8_t>> kept;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      written.push_back(piece_of(c.sizes[i], static_cast<std::uint8_t>(i)));
      kept.push_back(storage.append(written.back()));
    }
    // Compared only after the last append: a piece that later growth moved or overwrote would pass
    // if it were checked straight after its own append.
    for (std::size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(kept[i].size(), written[i].size()) << i;
      ASSERT_TRUE(std::equal(kept[i].begin(), kept[i].end(), written[i].begin())) << i;
    }
  }
}

}  // namespace
}  // namespace common
