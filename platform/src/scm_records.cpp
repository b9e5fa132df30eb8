/*
 * Turns the records of a service into small text files and back, and lays out where those files
 * live. Each format function fills a key map and has format_fields write it out; each parse
 * function runs the text through parse_fields and field_number and gives nullopt when a field it
 * needs is missing or malformed. write_record and the two readers move the text to and from disk
 * without looking at its fields. Values are not escaped, so a text with a line break must be kept
 * out beforehand, which is what config_is_storable tests.
 */
#include "scm_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "errno_codes.h"

namespace platform::detail {

// The name becomes a directory name under services_dir, so '/' is outside the alphabet, and
// refusing a leading '.' rules out "." and ".." as well as hidden names. "a.b" passes, ".a" does
// not.
bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 256 || name.front() == '.') return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

std::filesystem::path services_dir(const std::filesystem::path &root) { return root / "services"; }

// Joins paths without touching the disk or checking the name, so the name must have passed
// valid_service_name first, as start_service_ctrl_dispatcher and ServiceStatusWatch make sure.
ServicePaths service_paths(const std::filesystem::path &root, std::string_view name) {
  ServicePaths paths;
  paths.dir = services_dir(root) / std::string(name);
  paths.config = paths.dir / "config";
  paths.security = paths.dir / "security";
  paths.sid_type = paths.dir / "sid-type";
  paths.launch = paths.dir / "launch";
  // write_record creates a sibling file and renames it, so a writer needs write permission on the
  // directory itself. The state file has a directory of its own, apart from config and launch.
  paths.status_dir = paths.dir / "status";
  paths.status = paths.status_dir / "state";
  paths.delete_pending = paths.dir / "delete-pending";
  paths.stop_requested = paths.dir / "stop-requested";
  paths.stop_sent = paths.dir / "stop-sent";
  return paths;
}

Win32Result<void> write_record(const std::filesystem::path &path, std::string_view text, mode_t mode,
                               Sync sync) {
  // The temporary file sits beside its target, "config.new" for "config", because rename cannot
  // cross filesystems. A leftover from an interrupted write is removed first.
  std::filesystem::path temporary = path;
  temporary += ".new";
  ::unlink(temporary.c_str());
  // O_EXCL makes the open fail if something takes the name again after the unlink, instead of
  // writing into a file that is already there.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return last_errno_error();
  auto fail = [&]() {
    // The error is taken before the unlink, which may change errno.
    auto error = last_errno_error();
    ::unlink(temporary.c_str());
    return error;
  };
  // The umask can strip bits from the mode given to open; fchmod sets exactly the mode asked for.
  if (::fchmod(fd.get(), mode) != 0) return fail();
  std::size_t done = 0;
  // A write may take just part of the text, so done marks where the next one goes on. An empty
  // text skips the loop and gives an empty file.
  while (done < text.size()) {
    ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail();
    done += static_cast<std::size_t>(wrote);
  }
  // The data has to be on disk before the rename: otherwise a machine crash could leave the final
  // name on a file with missing content.
  if (sync == Sync::kFile && ::fsync(fd.get()) != 0) return fail();
  // rename swaps the file in one step, so a concurrent reader gets the old record or the new one,
  // never a mixture.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail();
  return {};
}

namespace {

Win32Result<std::string> read_checked(const std::filesystem::path &path, uid_t owner, bool root_too) {
  // The checks below use the open descriptor, so they concern the very file that is read, even if
  // the path is replaced meanwhile. O_NONBLOCK keeps the open from hanging on a FIFO, which the
  // S_ISREG test then refuses.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return last_errno_error();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return last_errno_error();
  bool owner_ok = info.st_uid == owner || (root_too && info.st_uid == 0);
  // 022 covers the write bits of group and others: mode 0644 passes, 0664 leaves 020 and is
  // refused.
  if (!S_ISREG(info.st_mode) || !owner_ok || (info.st_mode & 022) != 0)
    return win32_error(ERROR_ACCESS_DENIED);
  // The size is limited before it decides the allocation; exactly 65536 bytes still pass.
  if (info.st_size > 65536) return win32_error(ERROR_INVALID_DATA);
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t got = ::read(fd.get(), text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  text.resize(done);
  return text;
}

}  // namespace

Win32Result<std::string> read_record(const std::filesystem::path &path, uid_t expected_owner) {
  return read_checked(path, expected_owner, false);
}

Win32Result<std::string> read_record_owned_by(const std::filesystem::path &path, uid_t owner_or_root) {
  return read_checked(path, owner_or_root, true);
}

// Splits each line at its first '=', so a value may contain more of them: "a=1\nb=x=y" gives a as
// "1" and b as "x=y". Lines without '=' are skipped, the last line needs no line break, and
// emplace keeps the first of two equal keys.
RecordFields parse_fields(std::string_view text) {
  RecordFields fields;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (auto equals = line.find('='); equals != std::string_view::npos) {
      fields.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    start = end + 1;
  }
  return fields;
}

// The map is sorted by key, so equal fields give the same text whatever order they were added in.
std::string format_fields(const RecordFields &fields) {
  std::string text;
  for (const auto &[key, value] : fields) text += key + "=" + value + "\n";
  return text;
}

std::optional<std::uint64_t> field_number(const RecordFields &fields, const std::string &key) {
  auto found = fields.find(key);
  if (found == fields.end() || found->second.empty()) return std::nullopt;
  char *end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an old error must
  // be wiped first. The end check refuses "12x" and "abc", and the test for '-' is there because
  // strtoull would turn "-1" into the largest value instead of failing.
  errno = 0;
  unsigned long long value = std::strtoull(found->second.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || found->second.front() == '-') return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::string format_launch(const LaunchRecord &launch) {
  return format_fields({{"pid", std::to_string(launch.pid)}, {"start", std::to_string(launch.start_time)}});
}

std::optional<LaunchRecord> parse_launch(std::string_view text) {
  auto fields = parse_fields(text);
  auto pid = field_number(fields, "pid");
  auto start = field_number(fields, "start");
  // The bound keeps the cast to the signed pid_t positive: 2147483647 passes, 2147483648 does not.
  if (!pid || !start || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
  return LaunchRecord{static_cast<pid_t>(*pid), *start};
}

std::string format_status(const StatusRecord &record) {
  const ServiceStatus &s = record.status;
  return format_fields({
      {"pid", std::to_string(record.pid)},
      {"type", std::to_string(s.service_type)},
      {"state", std::to_string(s.current_state)},
      {"controls", std::to_string(s.controls_accepted)},
      {"win32_exit", std::to_string(s.win32_exit_code)},
      {"service_exit", std::to_string(s.service_specific_exit_code)},
      {"check_point", std::to_string(s.check_point)},
      {"wait_hint", std::to_string(s.wait_hint)},
  });
}

std::optional<StatusRecord> parse_status(std::string_view text) {
  auto fields = parse_fields(text);
  StatusRecord record;
  auto pid = field_number(fields, "pid");
  if (!pid || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
  record.pid = static_cast<pid_t>(*pid);
  // Ties each key to the member it fills. The keys must match those in format_status, and one
  // missing or oversized value rejects the whole record.
  std::pair<const char *, std::uint32_t *> slots[] = {
      {"type", &record.status.service_type},
      {"state", &record.status.current_state},
      {"controls", &record.status.controls_accepted},
      {"win32_exit", &record.status.win32_exit_code},
      {"service_exit", &record.status.service_specific_exit_code},
      {"check_point", &record.status.check_point},
      {"wait_hint", &record.status.wait_hint},
  };
  for (auto &[key, slot] : slots) {
    auto value = field_number(fields, key);
    // field_number yields 64 bits, so the range is checked before the value is narrowed.
    if (!value || *value > 0xffffffffULL) return std::nullopt;
    *slot = static_cast<std::uint32_t>(*value);
  }
  return record;
}

bool has_newline(std::string_view text) {
  // True means the text cannot be stored. The explicit length 2 matters: built from the bare
  // literal, the view would end at the NUL and search for '\n' alone.
  return text.find_first_of(std::string_view("\n\0", 2)) != text.npos;
}

// A line break inside a value would end it early and make the rest a field of its own: the display
// name "x\ny=1" would come back as display "x" plus a field y.
bool config_is_storable(const ServiceConfig &config) {
  if (!config.binary.is_absolute() || has_newline(config.binary.native())) return false;
  if (has_newline(config.display_name) || has_newline(config.account) || config.account.empty()) return false;
  for (const auto &argument : config.arguments) {
    if (has_newline(argument)) return false;
  }
  return true;
}

std::string format_config(const StoredConfig &stored) {
  const ServiceConfig &c = stored.config;
  RecordFields fields{
      {"display", c.display_name},
      {"type", std::to_string(c.service_type)},
      {"start", std::to_string(c.start_type)},
      {"error_control", std::to_string(c.error_control)},
      {"binary", c.binary.native()},
      {"account", c.account},
      {"uid", std::to_string(stored.uid)},
      {"gid", std::to_string(stored.gid)},
      {"argc", std::to_string(c.arguments.size())},
  };
  std::string groups;
  // Groups 10 and 20 become "10,20"; no groups give an empty value.
  for (gid_t group : c.supplementary_groups) groups += (groups.empty() ? "" : ",") + std::to_string(group);
  fields["groups"] = groups;
  // argc is stored beside the arguments so that parse_config knows how many to expect. Sorting
  // puts "arg.10" before "arg.2", which does no harm because they are looked up by key.
  for (std::size_t i = 0; i < c.arguments.size(); ++i) fields["arg." + std::to_string(i)] = c.arguments[i];
  return detail::format_fields(fields);
}

std::optional<StoredConfig> parse_config(std::string_view text) {
  auto fields = detail::parse_fields(text);
  StoredConfig stored;
  ServiceConfig &c = stored.config;
  auto number = [&](const char *key) { return detail::field_number(fields, key); };
  auto type = number("type"), start = number("start"), error_control = number("error_control");
  auto uid = number("uid"), gid = number("gid"), argc = number("argc");
  // The limit on argc bounds the loop that collects the arguments below.
  if (!type || !start || !error_control || !uid || !gid || !argc || *argc > 1024) return std::nullopt;
  if (!fields.count("binary") || !fields.count("account") || !fields.count("display")) return std::nullopt;
  c.display_name = fields["display"];
  c.service_type = static_cast<std::uint32_t>(*type);
  c.start_type = static_cast<std::uint32_t>(*start);
  c.error_control = static_cast<std::uint32_t>(*error_control);
  c.binary = fields["binary"];
  c.account = fields["account"];
  stored.uid = static_cast<uid_t>(*uid);
  stored.gid = static_cast<gid_t>(*gid);
  for (std::uint64_t i = 0; i < *argc; ++i) {
    auto found = fields.find("arg." + std::to_string(i));
    // A gap in the numbering rejects the record, as the arguments after it would otherwise move
    // up.
    if (found == fields.end()) return std::nullopt;
    c.arguments.push_back(found->second);
  }
  // A missing key reads as empty, meaning no supplementary groups. With "10,20" the first pass
  // takes "10" and leaves "20"; the second finds no comma, takes the rest and ends the loop. An
  // empty item, as in ",5", is refused by field_number.
  std::string_view groups = fields["groups"];
  while (!groups.empty()) {
    auto comma = groups.find(',');
    std::string item(groups.substr(0, comma));
    RecordFields one{{"g", item}};
    auto group = detail::field_number(one, "g");
    if (!group) return std::nullopt;
    c.supplementary_groups.push_back(static_cast<gid_t>(*group));
    groups = comma == groups.npos ? std::string_view() : groups.substr(comma + 1);
  }
  return stored;
}

}  // namespace platform::detail
