#pragma once
// The live rows of one owner as a listing reads them under the store lock
// and opens them outside it. Ids and sealed bytes are copied out of the
// database into paged storage, not two heap blocks per row: the rows are
// read while every other request waits for the lock.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/paged_bytes.h"

namespace store {

// One listed row: views into its listing's storage.
struct ListedRowView {
  std::string_view id;
  std::uint64_t revision = 0;
  std::span<const std::uint8_t> sealed;
};

class ListedRows {
 public:
  // Copies one row in; the views of earlier rows stay valid.
  void add(std::string_view id, std::uint64_t revision, std::span<const std::uint8_t> sealed);

  // In the order added; the caller may reorder them.
  std::span<ListedRowView> rows() noexcept { return rows_; }
  std::span<const ListedRowView> rows() const noexcept { return rows_; }
  std::size_t size() const noexcept { return rows_.size(); }

 private:
  common::PagedBytes bytes_;
  std::vector<ListedRowView, common::PageAllocator<ListedRowView>> rows_;
};

}  // namespace store
