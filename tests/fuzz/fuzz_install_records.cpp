// The installer's records (active.json, transaction.json): read without a
// crash, and whatever reads writes back to a text that reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "installation/journal.h"
#include "installation/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  if (auto record = installation::Installation::deserialize(text)) {
    if (auto written = record->serialize()) {
      auto again = installation::Installation::deserialize(*written);
      if (!again || !(*again == *record)) std::abort();
    }
  }
  if (auto journal = installation::Journal::deserialize(text)) {
    if (auto written = journal->serialize()) {
      auto again = installation::Journal::deserialize(*written);
      if (!again || !(*again == *journal)) std::abort();
    }
  }
  return 0;
}
