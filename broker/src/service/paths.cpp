/*
 * Builds the service's paths by resolving a base folder through the platform layer and appending
 * fixed names with join_path. Nothing is cached, so each call resolves its folder again, and no
 * function here checks that the resulting path exists.
 */
#include "service/paths.h"

#include "common/windows_error.h"
#include "platform/accounts.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "windows/token_identity.h"

namespace service {

namespace {

constexpr const char *kNoSystemFolder = "无法定位系统目录";

// The profile folder of the account this thread runs as.
common::Result<std::string> own_profile() {
  // Goes from the process SID to an account name and from that to the profile path; a failure of
  // either lookup is reported with the same folder error.
  auto identity = windows::process_identity();
  if (!identity) return common::fail(kNoSystemFolder);
  std::string name, domain;
  platform::SidNameUse use{};
  if (!platform::lookup_account_sid(identity->sid, &name, &domain, &use))
    return common::fail(kNoSystemFolder);
  return platform::user_profile_path(name);
}

}  // namespace

common::Result<std::string> known_folder_path(KnownFolderId folder) {
  switch (folder) {
    case KnownFolderId::ProgramData:
      return std::string(platform::known_folder_path(platform::KnownFolder::kProgramData));
    case KnownFolderId::ProgramFiles:
      return std::string(platform::known_folder_path(platform::KnownFolder::kProgramFiles));
    case KnownFolderId::UserProfiles:
      return std::string(platform::known_folder_path(platform::KnownFolder::kUsers));
    case KnownFolderId::Profile:
      return own_profile();
  }
  // Reached only for a value outside the enumerators, since each case returns.
  return common::fail(kNoSystemFolder);
}

common::Result<std::string> service_data_dir() {
  auto folder = known_folder_path(KnownFolderId::ProgramData);
  if (!folder) return folder;
  return join_path(*folder, "VarkoBroker");
}

common::Result<std::string> installed_broker_path() {
  auto folder = known_folder_path(KnownFolderId::ProgramFiles);
  if (!folder) return folder;
  return join_path(join_path(*folder, "Varko"), "varko-broker.exe");
}

common::Result<std::string> installed_update_helper_path() {
  auto folder = known_folder_path(KnownFolderId::ProgramFiles);
  if (!folder) return common::fail(kNoSystemFolder);
  return join_path(join_path(*folder, "Varko"), "varko-update-helper-2.1.0.exe");
}

std::optional<std::string> windows_parent(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  // For "C:\Users" the cut is at index 2 and leaves "C:", which becomes "C:\".
  std::string parent(path.substr(0, cut));
  // "C:" alone names no directory; the drive's root is "C:\".
  if (parent.size() == 2 && parent[1] == ':') parent += '\\';
  return parent;
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // A directory that already ends in a backslash gets no second one: "C:\" and "Varko" give
  // "C:\Varko".
  if (path.empty() || path.back() != '\\') path += '\\';
  path += name;
  return path;
}

common::Status require_elevated(const char *refusal) {
  auto identity = windows::process_identity();
  // When the identity cannot be read, that error is returned instead of the refusal.
  if (!identity) return std::move(identity).take_error();
  if (!identity->elevated) return common::fail(refusal);
  return common::ok();
}

std::string last_error_message(std::string_view message) {
  // The error code is read here, not when the Windows call failed, so call this before any cleanup
  // that could overwrite it.
  return common::with_windows_error(message, platform::get_last_error());
}

}  // namespace service
