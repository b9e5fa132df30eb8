/*
 * Copies each row's id and sealed bytes into paged storage and keeps views that point at those
 * copies.
 */
#include "store/listed_rows.h"

#include "common/byte_view.h"

namespace store {

void ListedRows::add(std::string_view id, std::uint64_t revision, std::span<const std::uint8_t> sealed) {
  const std::string_view kept_id = common::as_text(bytes_.append(common::as_bytes(id)));
  rows_.push_back(ListedRowView{kept_id, revision, bytes_.append(sealed)});
}

}  // namespace store
