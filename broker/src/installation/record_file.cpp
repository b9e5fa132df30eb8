// Checking, loading and saving the installation record.

#include <limits>

#include "common/uuid.h"
#include "installation/durable_file.h"
#include "installation/path_rules.h"
#include "installation/record.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "service/paths.h"
#include "windows/protected_paths.h"

namespace installation {
namespace {

// Given both for text that does not parse and for fields that validate refuses; a refused
// directory keeps the path check's own message.
constexpr const char *kDamaged = "安装记录损坏，请重新安装修复";
constexpr const char *kUnreadable = "无法读取安装记录";
constexpr const char *kPackageDesktop = "varko.exe";

// A SHA-256 digest is 32 bytes, so 64 hex digits; upper and lower case are both accepted.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

common::Result<std::string> installation_record_path() {
  auto directory = service_directory();
  if (!directory) return directory;
  return service::join_path(service::join_path(*directory, "installation"), "active.json");
}

common::Status Installation::validate(const Installation &record) {
  // The size test stands before files[0], so an empty list is refused and never indexed.
  if (record.schema != 1 || record.files.size() != 1 || record.files[0] != kPackageDesktop ||
      !common::is_uuid(record.generation) || !is_hex_digest(record.sha256))
    return common::fail(kDamaged);
  VARKO_TRY(files::validate_install_directory(record.directory));
  for (const std::string &previous : record.previous_directories) {
    VARKO_TRY(files::validate_install_directory(previous));
  }
  return common::ok();
}

common::Result<std::optional<Installation>> Installation::load() {
  auto program_directory = service_directory();
  if (!program_directory) return std::move(program_directory).take_error();
  std::string directory = service::join_path(*program_directory, "installation");
  std::string path = service::join_path(directory, "active.json");
  platform::FileHandle probe;
  // The error code is read straight after the failed open, before another call can replace it.
  // Only a missing file or directory means that nothing is installed; other failures are errors,
  // so that a record that cannot be opened is not taken for none.
  if (!platform::open_path(path, &probe)) {
    auto code = platform::get_last_error();
    if (code == platform::ERROR_FILE_NOT_FOUND || code == platform::ERROR_PATH_NOT_FOUND)
      return std::optional<Installation>();
    return common::fail(kUnreadable);
  }
  // Checked from the outer directory down to the file, and before the text is read: nothing from
  // the record is used until all three pass.
  for (const std::string &checked : {*program_directory, directory, path}) {
    VARKO_TRY(windows::verify_protected_path(checked, "", false));
  }
  std::string text;
  if (!platform::read_whole_file(path, &text, std::numeric_limits<std::size_t>::max()))
    return common::fail(kUnreadable);
  auto record = deserialize(text);
  if (!record) return common::fail(kDamaged);
  VARKO_TRY(validate(*record));
  return std::optional<Installation>(std::move(*record));
}

common::Status commit_file(std::string_view target, std::string_view text) {
  static constexpr DurableWrite kRecord{
      .mode = 0644,
      .create_failed = "无法暂存安装记录",
      .save_failed = "无法保存安装记录",
      .move_failed = "无法提交安装记录",
  };
  return write_file_durably(target, text, kRecord);
}

// The record is not validated here, so a caller must have checked it, as roll_back does with the
// journal's old record; load would refuse a bad one later. The text is complete before commit_file
// starts, so a path that is not UTF-8 fails with the file on disk untouched.
common::Status Installation::save(std::string_view record_path, const Installation &record) {
  auto text = record.serialize();
  if (!text) return common::fail("无法生成安装记录");
  return commit_file(record_path, *text);
}

}  // namespace installation
