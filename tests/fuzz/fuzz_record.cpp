// The reader of an unsealed credential record: any bytes must give a record
// or a refusal, the same verdict and failure text as reading through the
// JSON value tree, and a record that reads must write back to a text that
// reads as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "store/record.h"
#include "support/tree_record_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto record = store::Record::deserialize(std::span(data, size));
  auto tree = test_support::read_record_through_tree(std::span(data, size));
  if (record.has_value() != tree.has_value()) std::abort();
  if (!record) {
    if (record.error() != tree.error()) std::abort();
    return 0;
  }
  if (!(*record == *tree)) std::abort();
  common::SecretBuffer text;
  record->serialize(text);
  auto again = store::Record::deserialize(text);
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
