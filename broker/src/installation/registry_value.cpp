#include "installation/registry_value.h"

#include "common/unicode_text.h"
#include "platform/registry.h"

namespace installation::registry {

std::optional<std::string> string_value_text(std::uint32_t type, std::span<const std::uint8_t> data) {
  if (type != platform::REG_SZ || data.size() < 2) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return common::text::utf16_to_utf8(units, false);
}

std::string_view unquoted_directory(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

}  // namespace installation::registry
