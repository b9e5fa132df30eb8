/*
 * Parses and orders program versions, and reads the product name and version from a program's
 * version resource. ProgramVersion::parse is the one gate for version text, and both the file
 * version match and the upgrade test go through it. On the file side, read_program_version opens
 * the program, loads its version block and hands it to program_info, which accepts the block only
 * if the product version text agrees with the numeric file version.
 */
#include "installation/program_version.h"

#include <array>
#include <vector>

#include "common/unicode_text.h"
#include "platform/version_resource.h"

namespace installation {
namespace {

constexpr const char *kBadVersion = "程序版本格式无效";

// True for an empty text as well, so callers for whom empty is wrong test for that themselves.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// a.b.c.0 is the four-part form of a.b.c.
std::string_view drop_fourth_part(std::string_view text) {
  if (text.size() < 2 || text.substr(text.size() - 2) != ".0") return text;
  std::size_t pieces = 1;
  for (char c : text) pieces += c == '.';
  if (pieces != 4) return text;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // Four pieces alone are not enough: "1.2.3-beta.0" also splits into four and ends in ".0", but
    // "3-beta" is not a number, so the text is kept whole.
    if (!all_digits(text.substr(start, dot == std::string_view::npos ? dot : dot - start))) return text;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return text.substr(0, text.size() - 2);
}

bool parse_number(std::string_view text, std::uint64_t *out) {
  // A leading zero is refused so that each number has one spelling; "0" itself is allowed.
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a final 5 still fits and gives the largest 64-bit value,
    // while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// Numeric identifiers of any length: the longer one is the larger.
int compare_numeric(std::string_view a, std::string_view b) {
  // Right only without leading zeros, which parse refuses in a beta number. At equal length,
  // comparing the characters gives the numeric order; "10" beats "9" by length.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_pre_release(std::string_view a, std::string_view b) {
  while (true) {
    // Reached with equal identifiers so far: if both texts are used up they are equal, otherwise
    // the one that ends first is the smaller.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
    std::size_t da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
    bool na = all_digits(ia), nb = all_digits(ib);
    int c = 0;
    if (na && nb) {
      c = compare_numeric(ia, ib);
    } else if (na != nb) {
      // A numeric identifier ranks below one with other characters, as in semantic versioning.
      c = na ? -1 : 1;
    } else {
      c = ia.compare(ib) < 0 ? -1 : (ia == ib ? 0 : 1);
    }
    if (c != 0) return c;
  }
}

template <class T>
int order(T a, T b) {
  return a < b ? -1 : (a == b ? 0 : 1);
}

}  // namespace

common::Result<ProgramVersion> ProgramVersion::parse(std::string_view text) {
  text = drop_fourth_part(text);
  if (text.find('+') != std::string_view::npos) return common::fail(kBadVersion);
  std::string_view core = text, pre;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    // "beta." and a number from 1 up, without a leading zero, is the only pre-release form
    // accepted. The digits stay as text and may be of any length.
    if (pre.substr(0, 5) != "beta." || pre.size() == 5 || !all_digits(pre.substr(5)) || pre[5] == '0')
      return common::fail(kBadVersion);
  }
  ProgramVersion version;
  std::uint64_t *parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return common::fail(kBadVersion);
    if (!parse_number(core.substr(0, dot), parts[i])) return common::fail(kBadVersion);
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  version.pre_release = std::string(pre);
  return version;
}

int compare(const ProgramVersion &a, const ProgramVersion &b) {
  if (int c = order(a.major, b.major)) return c;
  if (int c = order(a.minor, b.minor)) return c;
  if (int c = order(a.patch, b.patch)) return c;
  // With equal numbers the release ranks above its pre-releases: 1.2.3 is greater than
  // 1.2.3-beta.9.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  return compare_pre_release(a.pre_release, b.pre_release);
}

common::Result<bool> ProgramVersion::matches_file_version(std::string_view text, std::uint16_t a,
                                                          std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  auto version = parse(text);
  if (!version) return std::move(version).take_error();
  // The pre-release part is not compared, because the four numbers cannot express it: 1.2.3-beta.4
  // matches 1.2.3.0. A malformed text is an error rather than false.
  return version->major == a && version->minor == b && version->patch == c && d == 0;
}

common::Result<bool> ProgramVersion::is_release_upgrade(std::string_view current,
                                                        std::string_view candidate) {
  auto now = parse(current);
  if (!now) return std::move(now).take_error();
  auto next = parse(candidate);
  if (!next) return std::move(next).take_error();
  // A pre-release is never offered as an upgrade, however high its number. The other direction
  // works: 1.2.3 is an upgrade from 1.2.3-beta.1. Both texts are parsed before this, so a
  // malformed one is reported as an error.
  if (!next->pre_release.empty()) return false;
  return compare(*next, *now) > 0;
}

}  // namespace installation

namespace installation::files {
namespace {

constexpr const char *kUnknownProgram = "目录中存在无法识别的同名程序，拒绝覆盖";
constexpr const char *kMismatch = "程序数字版本与产品版本不一致";

// Puts the little-endian bytes together one by one, so the pointer needs no alignment.
std::uint32_t dword(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

common::Result<std::string> query_version_string(const std::vector<std::uint8_t> &block,
                                                 std::string_view sub_block) {
  const std::uint8_t *data = nullptr;
  std::uint32_t length = 0;
  if (!platform::ver_query_value(block, sub_block, &data, &length) || length == 0)
    return common::fail("程序版本信息缺失");
  std::u16string units;
  // The length counts UTF-16 units, not bytes, so unit i lies at bytes 2i and 2i + 1, low byte
  // first.
  for (std::uint32_t i = 0; i < length; ++i) {
    auto unit = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // The text ends at its terminating NUL; a value stored without one keeps
    // its last character.
    if (unit == 0) break;
    units.push_back(unit);
  }
  return *common::text::utf16_to_utf8(units, true);
}

common::Result<std::vector<std::uint8_t>> load_version_block(const platform::FileHandle &program) {
  std::uint32_t size = platform::get_file_version_info_size(program);
  // The size comes from the file, so it is bounded before it is used to load the block.
  if (size == 0 || size > platform::kMaxVersionInfoSize) return common::fail(kUnknownProgram);
  std::vector<std::uint8_t> block;
  if (!platform::get_file_version_info(program, size, &block)) return common::fail("无法识别程序版本");
  return block;
}

common::Result<ProgramInfo> read_program_version(std::string_view path) {
  platform::FileHandle program;
  if (!platform::open_program_for_reading(path, &program)) return common::fail(kUnknownProgram);
  auto block = load_version_block(program);
  if (!block) return std::move(block).take_error();
  return program_info(*block);
}

common::Result<ProgramInfo> program_info(const std::vector<std::uint8_t> &block) {
  const std::uint8_t *fixed = nullptr;
  std::uint32_t fixed_length = 0;
  // 52 bytes is the size of the fixed version structure; the check covers the reads at offsets 0,
  // 8 and 12 below.
  if (!platform::ver_query_value(block, "\\", &fixed, &fixed_length) || fixed_length < 52)
    return common::fail("程序数字版本信息缺失");
  std::uint32_t signature = dword(fixed);
  std::uint32_t high = dword(fixed + 8), low = dword(fixed + 12);
  static constexpr std::array<std::string_view, 3> kKeys = {"040904b0", "040904e4", "000004b0"};
  std::optional<ProgramInfo> info;
  for (std::string_view key : kKeys) {
    std::string prefix = "\\StringFileInfo\\" + std::string(key) + "\\";
    auto name = query_version_string(block, prefix + "ProductName");
    auto version = query_version_string(block, prefix + "ProductVersion");
    // Name and version must come from the same table. A table with only one of them is passed
    // over, and the first complete one wins.
    if (name && version) {
      info = ProgramInfo{std::move(*name), std::move(*version)};
      break;
    }
  }
  if (!info) return common::fail("程序缺少可识别的产品信息");
  if (signature != platform::VS_FFI_SIGNATURE) return common::fail(kMismatch);
  auto matches = ProgramVersion::matches_file_version(
      info->product_version, static_cast<std::uint16_t>(high >> 16),
      static_cast<std::uint16_t>(high & 0xFFFF), static_cast<std::uint16_t>(low >> 16),
      static_cast<std::uint16_t>(low & 0xFFFF));
  if (!matches) return std::move(matches).take_error();
  if (!*matches) return common::fail(kMismatch);
  return std::move(*info);
}

}  // namespace installation::files
