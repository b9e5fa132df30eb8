#pragma once
// The files of a service record: small "key=value" texts, written whole
// under a temporary name and renamed into place, read without following
// links and only from the owner that is expected to write them.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/scm.h"
#include "platform/win32_result.h"

namespace platform::detail {

using RecordFields = std::map<std::string, std::string>;

struct ServicePaths {
  std::filesystem::path dir;
  std::filesystem::path config;
  std::filesystem::path security;
  std::filesystem::path sid_type;
  std::filesystem::path launch;
  std::filesystem::path status_dir;
  std::filesystem::path status;
  std::filesystem::path delete_pending;
  std::filesystem::path stop_requested;
  std::filesystem::path stop_sent;
};

bool valid_service_name(std::string_view name);

// Runs between reading a service's report and looking at its process.
void status_read_seam();
std::filesystem::path services_dir(const std::filesystem::path &root);
ServicePaths service_paths(const std::filesystem::path &root, std::string_view name);

// Writes the whole file with the given mode, synced unless told otherwise,
// then renames it over the target.
enum class Sync { kFile, kNone };
Win32Result<void> write_record(const std::filesystem::path &path, std::string_view text, mode_t mode,
                               Sync sync = Sync::kFile);
Win32Result<std::string> read_record(const std::filesystem::path &path, uid_t expected_owner);
// Also accepts root as the owner.
Win32Result<std::string> read_record_owned_by(const std::filesystem::path &path, uid_t owner_or_root);

RecordFields parse_fields(std::string_view text);
std::string format_fields(const RecordFields &fields);
std::optional<std::uint64_t> field_number(const RecordFields &fields, const std::string &key);

// The process the manager launched.
struct LaunchRecord {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
};
std::string format_launch(const LaunchRecord &launch);
std::optional<LaunchRecord> parse_launch(std::string_view text);

// The service's own report, tied to the process that wrote it.
struct StatusRecord {
  pid_t pid = 0;
  ServiceStatus status;
};
std::string format_status(const StatusRecord &record);
std::optional<StatusRecord> parse_status(std::string_view text);

// The registration as stored, with the account ids resolved at create or
// reconfiguration.
struct StoredConfig {
  ServiceConfig config;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Whether a text can stand in a record (no line breaks, no NUL).
bool has_newline(std::string_view text);
bool config_is_storable(const ServiceConfig &config);
std::string format_config(const StoredConfig &stored);
std::optional<StoredConfig> parse_config(std::string_view text);

}  // namespace platform::detail
