/*
 * Picks dark or light from one registry value: the calling user's hive is looked up first, then
 * read by the function that takes any hive. No failure is reported; each one ends as light.
 */
#include "admin/theme.h"

#include <cstdint>
#include <vector>

#include "platform/registry.h"

namespace admin {

namespace {
constexpr std::string_view kPersonalizeKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
}  // namespace

bool hive_prefers_dark_theme(const platform::RegistryHive &hive) {
  // Anything but a readable DWORD leaves the value at 1, which means light.
  std::uint32_t light = 1;
  platform::RegistryKey key;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  if (platform::reg_open_key(hive, kPersonalizeKey, platform::KEY_READ, &key) == 0 &&
      platform::reg_query_value(key, "AppsUseLightTheme", sizeof light, &type, &data) == 0 &&
      type == platform::REG_DWORD && data.size() == sizeof light) {
    // Assembled low byte first, so 01 00 00 00 gives 1. The size check above makes data[3] valid.
    light = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
            std::uint32_t{data[3]} << 24;
  }
  return light == 0;
}

bool system_prefers_dark_theme() {
  // Only a starting value: it is replaced on success, and a failed lookup returns before it is
  // read.
  platform::RegistryHive hive = platform::RegistryHive::local_machine();
  if (platform::reg_current_user_hive(&hive) != 0) return false;
  return hive_prefers_dark_theme(hive);
}

}  // namespace admin
