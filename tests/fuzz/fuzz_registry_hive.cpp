// Registry hive files, which a user's profile may hold in any form: read
// without a crash, and what reads writes back to a text that reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../../platform/src/registry_hive.h"

namespace {

bool same(const platform::detail::Hive &a, const platform::detail::Hive &b) {
  if (a.keys.size() != b.keys.size()) return false;
  for (std::size_t i = 0; i < a.keys.size(); ++i) {
    const auto &x = a.keys[i], &y = b.keys[i];
    if (x.path != y.path || x.values.size() != y.values.size()) return false;
    for (std::size_t j = 0; j < x.values.size(); ++j) {
      if (x.values[j].name != y.values[j].name || x.values[j].type != y.values[j].type ||
          x.values[j].data != y.values[j].data)
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  platform::detail::Hive hive;
  if (platform::detail::parse_hive(text, &hive) != 0) return 0;
  platform::detail::Hive again;
  if (platform::detail::parse_hive(platform::detail::format_hive(hive), &again) != 0 || !same(hive, again))
    std::abort();
  return 0;
}
