#include "store/listed_rows.h"

#include <cstring>

namespace store {

void ListedRows::add(std::string_view id, std::uint64_t revision, std::span<const std::uint8_t> sealed) {
  std::uint8_t *at = bytes_.take(id.size() + sealed.size());
  if (!id.empty()) std::memcpy(at, id.data(), id.size());
  if (!sealed.empty()) std::memcpy(at + id.size(), sealed.data(), sealed.size());
  rows_.push_back(ListedRowView{std::string_view(reinterpret_cast<const char *>(at), id.size()), revision,
                                std::span<const std::uint8_t>(at + id.size(), sealed.size())});
}

}  // namespace store
