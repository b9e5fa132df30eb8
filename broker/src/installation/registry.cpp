/*
 * Keeps the machine-wide registration of the installation: the directory as the default value of
 * the product key, and a row of values under the uninstall key. A snapshot taken before
 * write_registration lets restore_registration put the former values back, deleting those that
 * were absent. Snapshot, write and restore all walk kUninstallNames and match values to names by
 * index alone, so its order is shared state. The values are written one by one, so a failure
 * leaves the earlier ones changed; writing or restoring again from the start covers them.
 */
#include "installation/registry.h"

#include "common/ascii.h"
#include "common/unicode_text.h"
#include "installation/path_rules.h"
#include "installation/program_version.h"
#include "installation/registry_value.h"
#include "service/paths.h"

namespace installation::registry {
namespace {

using platform::RegistryHive;

constexpr const char *kNoAccess = "无法访问安装登记";
constexpr const char *kNotSaved = "无法保存安装登记";
constexpr std::uint32_t kValueBufferSize = 65536;

// Paths are written as text; what is not UTF-8 becomes U+FFFD.
std::string as_text(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t at = i;
    if (auto c = common::text::next_code_point(path, i)) {
      common::text::append_utf8(out, *c);
    } else {
      common::text::append_utf8(out, 0xFFFD);
      // Steps over just the one byte that failed, wherever the decoder left i, so the loop moves
      // on and the next byte gets its own try. The bytes 61 FF 62 become a, U+FFFD, b.
      i = at + 1;
    }
  }
  return out;
}

// The bytes of a REG_SZ value: UTF-16 with the low byte first, then a zero unit as terminator.
// U+5B89 gives 89 5B 00 00, and an empty text gives just the two zero bytes.
std::vector<std::uint8_t> string_data(std::string_view text) {
  // The result is dereferenced unchecked: as_text has already replaced whatever would not convert.
  std::u16string units = *common::text::utf8_to_utf16(as_text(text));
  std::vector<std::uint8_t> data;
  for (char16_t unit : units) {
    data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    data.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

// Deletes one value for a restore; a key that cannot be opened has nothing
// to delete.
common::Status delete_value(std::string_view path, std::string_view name) {
  platform::RegistryKey key;
  if (platform::reg_open_key(RegistryHive::local_machine(), path,
                             platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, &key) != 0)
    return common::ok();
  auto code = platform::reg_delete_value(key, name);
  // A value that is already gone counts as deleted, so a restore can be repeated.
  if (code != 0 && code != platform::ERROR_FILE_NOT_FOUND) return common::fail("无法恢复旧安装登记");
  return common::ok();
}

// No text means that the snapshot found no readable string there, so the value is removed rather
// than written empty.
common::Status restore_value(std::string_view path, std::string_view name,
                             const std::optional<std::string> &text) {
  if (text) return write_string_value(RegistryHive::local_machine(), path, name, *text);
  return delete_value(path, name);
}

common::Status remove_key(std::string_view path) {
  std::size_t cut = path.rfind('\\');
  // Without this test npos + 1 would wrap to 0, and the whole path would serve as both parent and
  // child.
  if (cut == std::string_view::npos) return common::fail("注册表路径无效");
  platform::RegistryKey parent;
  if (platform::reg_open_key(RegistryHive::local_machine(), path.substr(0, cut),
                             platform::KEY_WRITE | platform::KEY_WOW64_64KEY, &parent) != 0)
    return common::ok();
  // The tree is deleted by name from its parent, which takes the key itself along with what is
  // below it: for A\B\C the parent is A\B and the name is C.
  auto code = platform::reg_delete_tree(parent, path.substr(cut + 1));
  if (code != 0 && code != platform::ERROR_FILE_NOT_FOUND) return common::fail("无法清理机器安装登记");
  return common::ok();
}

}  // namespace

common::Result<platform::RegistryKey> open_key(const RegistryHive &root, std::string_view path,
                                               std::uint32_t access, bool create) {
  platform::RegistryKey key;
  // The 64-bit view is forced so that a 32-bit process is not redirected to another copy of the
  // key. delete_value and remove_key open their keys directly and must pass the same flag.
  access |= platform::KEY_WOW64_64KEY;
  auto code = create ? platform::reg_create_key(root, path, access, &key)
                     : platform::reg_open_key(root, path, access, &key);
  if (code != 0) return common::fail(kNoAccess);
  return key;
}

// A missing key, a missing value and a failed query all come back as no value; callers cannot tell
// them apart.
std::optional<std::string> read_string_value(const RegistryHive &root, std::string_view path,
                                             std::string_view name) {
  auto key = open_key(root, path, platform::KEY_QUERY_VALUE, false);
  if (!key) return std::nullopt;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  if (platform::reg_query_value(*key, name, kValueBufferSize, &type, &data) != 0) return std::nullopt;
  return string_value_text(type, data);
}

common::Status write_string_value(const RegistryHive &root, std::string_view path, std::string_view name,
                                  std::string_view text) {
  auto key = open_key(root, path, platform::KEY_SET_VALUE, true);
  if (!key) return std::move(key).take_error();
  if (platform::reg_set_value(*key, name, platform::REG_SZ, string_data(text)) != 0)
    return common::fail(kNotSaved);
  return common::ok();
}

std::vector<std::optional<std::string>> read_uninstall_values(const std::vector<std::string_view> &names) {
  std::vector<std::optional<std::string>> values;
  // Absent values keep their place as empty entries, so that index i still belongs to names[i].
  for (std::string_view name : names)
    values.push_back(read_string_value(RegistryHive::local_machine(), kUninstallKey, name));
  return values;
}

Snapshot snapshot_registration() {
  Snapshot snapshot;
  snapshot.product = read_string_value(RegistryHive::local_machine(), kProductKey, "");
  snapshot.uninstall = read_uninstall_values(
      std::vector<std::string_view>(std::begin(kUninstallNames), std::end(kUninstallNames)));
  return snapshot;
}

common::Status write_registration(const Installation &record) {
  const RegistryHive machine = RegistryHive::local_machine();
  VARKO_TRY(write_string_value(machine, kProductKey, "", record.directory));
  auto program_directory = service_directory();
  if (!program_directory) return std::move(program_directory).take_error();
  // Paired by index with kUninstallNames: this needs an entry for each name, in the same order, or
  // the loop below stores wrong values or reads past the end. The uninstall command is quoted
  // because its directory can contain spaces.
  const std::string values[] = {
      "Varko",
      "morwent",
      record.version,
      record.directory,
      service::join_path(record.directory, "varko.exe"),
      "\"" + service::join_path(*program_directory, "uninstall.exe") + "\"",
      "varko.exe",
  };
  for (std::size_t i = 0; i < std::size(kUninstallNames); ++i) {
    VARKO_TRY(write_string_value(machine, kUninstallKey, kUninstallNames[i], values[i]));
  }
  return common::ok();
}

common::Status remove_registration() {
  // The uninstall key goes first: if that fails, the product key still names the directory. Keys
  // already gone count as removed, so the removal can be run again.
  VARKO_TRY(remove_key(kUninstallKey));
  return remove_key(kProductKey);
}

common::Status restore_registration(const Snapshot &snapshot) {
  // Checked before the first write, so a snapshot of the wrong length changes nothing and the
  // index below stays in range.
  if (snapshot.uninstall.size() != std::size(kUninstallNames)) return common::fail("安装登记备份无效");
  VARKO_TRY(restore_value(kProductKey, "", snapshot.product));
  for (std::size_t i = 0; i < std::size(kUninstallNames); ++i) {
    VARKO_TRY(restore_value(kUninstallKey, kUninstallNames[i], snapshot.uninstall[i]));
  }
  return common::ok();
}

// Registered paths are only candidates: one is added if it passes the directory rules and holds a
// varko.exe whose version resource names the product. Others are skipped without an error.
void add_registered_directories(const RegistryHive &root, std::vector<std::string> &directories) {
  const std::optional<std::string> registered[] = {read_string_value(root, kProductKey, ""),
                                                   read_string_value(root, kUninstallKey, "InstallLocation")};
  for (const auto &text : registered) {
    if (!text) continue;
    // A view into the text held by registered, which outlives the loop; emplace_back makes the
    // copy that the caller keeps.
    const std::string_view path = unquoted_directory(*text);
    if (!files::validate_install_directory(path)) continue;
    auto program = files::read_program_version(service::join_path(path, "varko.exe"));
    if (!program || !common::ascii::equal_ignoring_case(program->product_name, "Varko")) continue;
    bool listed = false;
    // write_registration stores the same directory under both keys, so the second is normally a
    // repeat; same_path also catches directories that the caller had already listed.
    for (const std::string &directory : directories) listed = listed || files::same_path(directory, path);
    if (!listed) directories.emplace_back(path);
  }
}

}  // namespace installation::registry
