/*
 * Decides whether a directory may receive an installation, compares Windows paths, and creates the
 * installer's protected directories. validate_install_directory goes from the text's shape to the
 * drive and then to the forbidden locations, so the later steps can rely on a drive letter, a root
 * and ordinary segments. same_path and path_starts_with first bring both texts to one form through
 * to_text, and the location rules are built from these two.
 */
#include "installation/path_rules.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "common/ascii.h"
#include "common/unicode_text.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/security.h"
#include "service/paths.h"
#include "windows/protected_paths.h"
#include "windows/security_descriptor.h"

namespace installation {

common::Result<std::string> service_directory() {
  auto broker = service::installed_broker_path();
  if (!broker) return broker;
  auto parent = service::windows_parent(*broker);
  if (!parent) return common::fail("服务目录无效");
  return std::move(*parent);
}

}  // namespace installation

namespace installation::files {
namespace {

// Counted in UTF-8 bytes, not characters: a name in Chinese characters of three bytes each reaches
// the limit after 73 of them.
constexpr std::size_t kMaxInstallPathBytes = 220;
constexpr const char *kNotFullLocal = "请选择完整的本地安装目录，长度不得超过 220 字节";
constexpr const char *kNotDriveSubdirectory = "只能安装到本地固定磁盘的子目录";
constexpr const char *kForbiddenLocation = "不能安装到系统、用户根目录或受保护服务数据目录";
// Administrators are owner and group. The P stops the parent's entries from being inherited;
// SYSTEM and Administrators get full control, and Users may read and execute. OICI passes each
// entry on to files and subdirectories.
constexpr const char *kProtectedSddl = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A drive with its root, or a UNC or device path ("\\server\share",
// "\\?\", "\\.\").
bool is_absolute(std::string_view path) {
  // Network paths count as absolute here, so "\\server\share" passes this test and is refused
  // later by the drive letter check, with the message about fixed disks.
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2]);
}

// Refuses both control ranges and the characters Windows does not allow in names. The colon and
// the separators are let through because "D:\" needs them; validate_install_directory checks those
// by position.
bool allowed_character(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  return c != '"' && c != '*' && c != '<' && c != '>' && c != '?' && c != '|';
}

bool reserved_device_name(std::string_view stem) {
  std::string lower;
  for (char c : stem) lower += common::ascii::to_lower(c);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
         lower[3] <= '9';
}

// Windows drops trailing spaces and dots from a name, so "app." would end up as "app", a different
// path from the one that was checked. The device test looks only at the part before the first dot,
// since "nul.txt" still means the device.
bool unsafe_segment(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return true;
  if (piece.back() == ' ' || piece.back() == '.') return true;
  return reserved_device_name(piece.substr(0, piece.find('.')));
}

bool has_unsafe_segment(std::string_view path) {
  // Starting at the first separator leaves the drive out of the test. An empty piece is unsafe, so
  // "D:\a\\b" and a path with a trailing separator such as "D:\a\" are both refused.
  std::size_t start = path.find_first_of("\\/");
  while (start != std::string_view::npos) {
    std::size_t end = path.find_first_of("\\/", start + 1);
    std::string_view piece = path.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    if (unsafe_segment(piece)) return true;
    start = end;
  }
  return false;
}

// The path as text: what is not UTF-8 becomes U+FFFD, "/" becomes "\".
std::string to_text(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t at = i;
    if (auto c = common::text::next_code_point(path, i)) {
      common::text::append_utf8(out, *c == '/' ? U'\\' : *c);
    } else {
      common::text::append_utf8(out, 0xFFFD);
      i = at + 1;
    }
  }
  return out;
}

// The root locale keeps the result independent of the user's language; under Turkish rules "I"
// would not become "i".
std::string full_lower(const std::string &text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

common::Status check_forbidden_locations(std::string_view path) {
  auto program_data = service::known_folder_path(service::KnownFolderId::ProgramData);
  if (!program_data) return std::move(program_data).take_error();
  auto program_directory = service_directory();
  if (!program_directory) return std::move(program_directory).take_error();
  std::string_view windows = platform::known_folder_path(platform::KnownFolder::kWindows);
  // Windows and ProgramData are closed with everything below them. The service directory is the
  // reverse: it may be chosen itself, but nothing below it.
  if (path_starts_with(path, windows) || path_starts_with(path, *program_data) ||
      (path_starts_with(path, *program_directory) && !same_path(path, *program_directory)))
    return common::fail(kForbiddenLocation);
  auto program_files = service::known_folder_path(service::KnownFolderId::ProgramFiles);
  if (!program_files) return std::move(program_files).take_error();
  // Only Program Files itself is refused; a subdirectory of it is a normal choice.
  if (same_path(path, *program_files)) return common::fail(kForbiddenLocation);
  auto profile = service::known_folder_path(service::KnownFolderId::Profile);
  if (!profile) return std::move(profile).take_error();
  if (same_path(path, *profile)) return common::fail(kForbiddenLocation);
  auto profiles = service::known_folder_path(service::KnownFolderId::UserProfiles);
  auto parent = service::windows_parent(path);
  // Refuses the root of every profile, not just the current user's: the parent of C:\Users\name is
  // the profiles directory, while that of C:\Users\name\Apps is not.
  if (profiles && parent && same_path(*parent, *profiles)) return common::fail(kForbiddenLocation);
  return common::ok();
}

}  // namespace

common::Status validate_install_directory(std::string_view path) {
  auto chars = common::text::decode_utf8(path);
  if (!chars) return common::fail("安装目录字符无效");
  if (path.size() > kMaxInstallPathBytes || !is_absolute(path)) return common::fail(kNotFullLocal);
  for (char32_t c : *chars) {
    if (!allowed_character(c)) return common::fail(kNotFullLocal);
  }
  // "D:\" has three characters, so four is the least that names something below the root. A second
  // colon is refused because on NTFS it would name a stream of a file.
  if (path.size() < 4 || !is_ascii_letter(path[0]) || path[1] != ':' || !is_separator(path[2]) ||
      path.find(':', 2) != std::string_view::npos)
    return common::fail(kNotDriveSubdirectory);
  if (has_unsafe_segment(path)) return common::fail("安装目录含有不安全的路径片段");
  if (platform::get_drive_type(path[0]) != platform::DriveType::kFixed)
    return common::fail("只能安装到本地固定磁盘");
  return check_forbidden_locations(path);
}

bool same_path(std::string_view a, std::string_view b) {
  std::string x = to_text(a), y = to_text(b);
  while (!x.empty() && x.back() == '\\') x.pop_back();
  while (!y.empty() && y.back() == '\\') y.pop_back();
  return common::ascii::equal_ignoring_case(x, y);
}

// The character after the prefix must be a separator, or C:\WindowsApps would count as lying below
// C:\Windows. Trailing separators are cut from the prefix so that this position is right for
// "C:\Windows\" too.
bool path_starts_with(std::string_view path, std::string_view prefix) {
  std::string p = full_lower(to_text(path));
  std::string q = full_lower(to_text(prefix));
  while (!q.empty() && q.back() == '\\') q.pop_back();
  if (p == q) return true;
  return p.size() > q.size() && p.compare(0, q.size(), q) == 0 && p[q.size()] == '\\';
}

bool contains_colon(std::string_view text) { return text.find(':') != std::string_view::npos; }

common::Status create_protected_directory(std::string_view path) {
  auto descriptor = windows::security_descriptor_from_sddl(kProtectedSddl);
  if (!descriptor) return std::move(descriptor).take_error();
  // An existing directory keeps the access control it has, because the descriptor applies only on
  // creation. The check at the end is therefore what decides in that case.
  if (!platform::create_directory_with_security(path, *descriptor) &&
      platform::get_last_error() != platform::ERROR_ALREADY_EXISTS)
    return common::fail("无法创建受保护安装目录");
  return windows::verify_protected_path(path, "", false);
}

}  // namespace installation::files
