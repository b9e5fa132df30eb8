/*
 * Decides whether an opened package is this product's installer and a newer release than the
 * running build. The version block is loaded once, and both the program strings and the fixed
 * binary numbers are read from it. Product name, fixed-info signature, agreement of string and
 * numbers, and the upgrade test must pass in that order; the first failure ends the check.
 */
#include "update/package_version.h"

#include <cstdint>
#include <vector>

#include "installation/program_version.h"
#include "platform/version_resource.h"

namespace update {

namespace {

// Size of the Windows VS_FIXEDFILEINFO structure, thirteen 32-bit fields. Requiring it whole keeps
// the reads below, which end at byte 16, inside the block.
constexpr std::uint32_t kMinFixedInfo = 52;

// Assembled byte by byte as little-endian, so alignment and host byte order do not matter: 02 01
// 00 00 gives 0x0102.
std::uint32_t dword(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

common::Status verify_package_version(const platform::FileHandle &package) {
  auto block = installation::files::load_version_block(package);
  if (!block) return std::move(block).take_error();
  auto info = installation::files::program_info(*block);
  if (!info) return std::move(info).take_error();

  // The update's own look at the same block: one read of the file, so both
  // checks judge the same bytes.
  const std::uint8_t *fixed = nullptr;
  std::uint32_t fixed_length = 0;
  if (!platform::ver_query_value(*block, "\\", &fixed, &fixed_length) || fixed_length < kMinFixedInfo)
    return common::fail(kVersionUnverifiable);

  const std::uint32_t signature = dword(fixed);
  const std::uint32_t high = dword(fixed + 8);
  const std::uint32_t low = dword(fixed + 12);
  if (info->product_name != "Varko" || signature != platform::VS_FFI_SIGNATURE)
    return common::fail(kNotNewer);

  auto matches = installation::ProgramVersion::matches_file_version(
      info->product_version, static_cast<std::uint16_t>(high >> 16),
      static_cast<std::uint16_t>(high & 0xFFFF), static_cast<std::uint16_t>(low >> 16),
      static_cast<std::uint16_t>(low & 0xFFFF));
  if (!matches) return std::move(matches).take_error();
  if (!*matches) return common::fail(kNotNewer);
  auto upgrade =
      installation::ProgramVersion::is_release_upgrade(installation::kBuiltInVersion, info->product_version);
  if (!upgrade) return std::move(upgrade).take_error();
  if (!*upgrade) return common::fail(kNotNewer);
  return common::ok();
}

}  // namespace update
