// REG_SZ values from a user's own hive (NTUSER.json, which the user may
// write as they like), as the installer reads the directories registered
// there: the input as the raw bytes of one value, and as a whole hive whose
// string values are all read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "../../platform/src/registry_hive.h"
#include "common/unicode_text.h"
#include "installation/registry_value.h"
#include "platform/registry.h"

namespace {

void read_value(std::uint32_t type, std::span<const std::uint8_t> data) {
  using namespace installation::registry;
  auto text = string_value_text(type, data);
  if (!text) return;
  if (type != platform::REG_SZ) __builtin_trap();
  // The text is the value's units up to the first NUL, as UTF-8.
  auto units = common::text::utf8_to_utf16(*text);
  if (!units) __builtin_trap();
  std::u16string stored;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    stored.push_back(unit);
  }
  if (*units != stored) __builtin_trap();
  const std::string_view directory = unquoted_directory(*text);
  if (directory.starts_with('"') || directory.ends_with('"') ||
      std::string_view(*text).find(directory) == std::string_view::npos)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  read_value(platform::REG_SZ, bytes);
  read_value(platform::REG_DWORD, bytes);
  platform::detail::Hive hive;
  if (platform::detail::parse_hive(std::string(reinterpret_cast<const char *>(data), size), &hive) != 0)
    return 0;
  for (const auto &key : hive.keys) {
    for (const auto &value : key.values) read_value(value.type, value.data);
  }
  return 0;
}
