// The reader of an unsealed credential record: any bytes must give a record
// or a refusal, and a record that reads must write back to a text that
// reads as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "store/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto record = store::Record::deserialize(std::span(data, size));
  if (!record) return 0;
  common::SecretBuffer text;
  record->serialize(text);
  auto again = store::Record::deserialize(text);
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
