#pragma once
// Append-only storage for the bytes one large request builds and then drops
// (the rows a listing reads, the text of its reply): pieces go into a few
// large chunks, the later ones in huge pages (see page_allocator.h), and
// never move once written, so views of them stay valid until the storage
// goes. Filling thousands of small heap blocks instead cost a fresh page
// fault every few of them, the heap giving the memory back after each
// request.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/page_allocator.h"

namespace common {

class PagedBytes {
 public:
  // Whether what was written is overwritten with zeros before its chunk is
  // given back (text that may hold what the store keeps private).
  enum class Wipe : std::uint8_t { No, Yes };
  explicit PagedBytes(Wipe wipe = Wipe::No) : wipe_(wipe) {}

  // A copy of `bytes` in one piece, valid as long as the storage.
  std::span<const std::uint8_t> append(std::span<const std::uint8_t> bytes);

 private:
  struct ChunkFree {
    std::size_t capacity = 0;
    std::size_t used = 0;
    Wipe wipe = Wipe::No;
    void operator()(std::uint8_t *chunk) const noexcept;
  };
  using Chunk = std::unique_ptr<std::uint8_t[], ChunkFree>;

  Wipe wipe_;
  std::vector<Chunk> chunks_;
  std::size_t total_ = 0;  // capacity of all chunks
};

}  // namespace common
