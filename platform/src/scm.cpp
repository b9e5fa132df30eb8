#include "platform/scm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "errno_codes.h"
#include "platform/accounts.h"
#include "platform/dpapi.h"
#include "platform/errors.h"
#include "platform/pipe.h"
#include "scm_records.h"

namespace platform {

namespace detail {
// Between reading a service's report and looking at its process. Does nothing
// here; a test links its own to make the process exit in that moment.
[[gnu::weak]] void status_read_seam() {}
}  // namespace detail

using detail::config_is_storable;
using detail::format_config;
using detail::last_errno_error;
using detail::parse_config;
using detail::RecordFields;
using detail::service_paths;
using detail::ServicePaths;
using detail::StoredConfig;

namespace {

constexpr mode_t kRootFileMode = 0644;
constexpr mode_t kDirMode = 0755;
constexpr int kStoppedExitWaitMs = 2000;

Win32Result<void> require_root() {
  if (::geteuid() != 0) return win32_error(ERROR_ACCESS_DENIED);
  return {};
}

Win32Result<void> make_root_dir(const std::filesystem::path &dir) {
  if (::mkdir(dir.c_str(), kDirMode) == 0) {
    // Exact whatever the umask: everyone may query a service.
    if (::chmod(dir.c_str(), kDirMode) != 0) return last_errno_error();
  } else if (errno != EEXIST) {
    return last_errno_error();
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return last_errno_error();
  if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 022) != 0) {
    return win32_error(ERROR_ACCESS_DENIED);
  }
  return {};
}

bool exists_no_follow(const std::filesystem::path &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Win32Result<StoredConfig> load_config(const ServicePaths &paths) {
  auto text = detail::read_record(paths.config, 0);
  if (!text) {
    if (text.error() == ERROR_FILE_NOT_FOUND) return win32_error(ERROR_SERVICE_DOES_NOT_EXIST);
    return win32_error(text.error());
  }
  auto stored = parse_config(*text);
  if (!stored) return win32_error(ERROR_INVALID_DATA);
  return *stored;
}

// The launched process, when it is still the service: the same process
// (start time), the service's account, the registered program. The image
// can be read only by root; other callers rely on the launch record, which
// root wrote when it executed the registered program.
std::optional<ProcessHandle> verified_service_process(const StoredConfig &stored,
                                                      const detail::LaunchRecord &launch) {
  auto process = open_process(launch.pid);
  if (!process) return std::nullopt;
  auto start = process_start_time(*process);
  if (!start || *start != launch.start_time) return std::nullopt;
  auto uids = process_uids(*process);
  if (!uids || uids->real != stored.uid || uids->effective != stored.uid || uids->saved != stored.uid) {
    return std::nullopt;
  }
  auto image = process_image_path(*process);
  if (image) {
    if (*image != stored.config.binary) return std::nullopt;
  } else if (::geteuid() == 0 || image.error() != ERROR_ACCESS_DENIED) {
    return std::nullopt;
  }
  if (!process_alive(*process)) return std::nullopt;
  return std::move(*process);
}

bool known_sid_type(std::uint64_t sid_type) {
  return sid_type == kServiceSidTypeNone || sid_type == kServiceSidTypeUnrestricted ||
         sid_type == kServiceSidTypeRestricted;
}

// The service's own report, when the launched process wrote it.
std::optional<detail::StatusRecord> read_report(const ServicePaths &paths, const StoredConfig &stored,
                                                const detail::LaunchRecord &launch) {
  std::optional<detail::StatusRecord> report;
  if (auto text = detail::read_record_owned_by(paths.status, stored.uid))
    report = detail::parse_status(*text);
  if (report && report->pid != launch.pid) report.reset();
  return report;
}

struct Observed {
  ServiceStatusProcess status;
  std::optional<ProcessHandle> process;
  std::optional<detail::LaunchRecord> launch;
};

// What the manager's stop record says of this very process (pid and start
// time): the manager keeps that, since the service reports no state of its
// own between the control and its stopped report, and may go on answering
// meanwhile. The record is kept before the control goes and renamed to say
// it was sent once it has gone, so that a sender that dies in between
// leaves a stop that is known never to have reached the service. The mark
// writes nothing: a full disk cannot keep it from being made.
enum class StopRecord { kNone, kKept, kSent };

bool names_process(const std::filesystem::path &record, const detail::LaunchRecord &launch) {
  auto text = detail::read_record(record, 0);
  if (!text) return false;
  auto stopped = detail::parse_launch(*text);
  return stopped && stopped->pid == launch.pid && stopped->start_time == launch.start_time;
}

// The kept record first: one renamed meanwhile is then found sent.
StopRecord stop_record_of(const ServicePaths &paths, const detail::LaunchRecord &launch) {
  if (names_process(paths.stop_requested, launch)) return StopRecord::kKept;
  if (names_process(paths.stop_sent, launch)) return StopRecord::kSent;
  return StopRecord::kNone;
}

Observed observe(const ServicePaths &paths, const StoredConfig &stored) {
  Observed observed;
  auto launch_text = detail::read_record(paths.launch, 0);
  std::optional<detail::LaunchRecord> launch;
  if (launch_text) launch = detail::parse_launch(*launch_text);
  if (!launch) return observed;  // never started: stopped, exit code 0
  observed.launch = launch;

  std::optional<detail::StatusRecord> report = read_report(paths, stored, *launch);
  detail::status_read_seam();
  observed.process = verified_service_process(stored, *launch);
  if (!observed.process) {
    // A service reports "stopped" just before it exits: what was read before
    // the process went away may be older than its last word.
    report = read_report(paths, stored, *launch);
    if (report && report->status.current_state == kServiceStopped) {
      observed.status.status = report->status;
      observed.status.status.controls_accepted = 0;
    } else {
      // The process went away without saying it stopped.
      observed.status.status.win32_exit_code = ERROR_PROCESS_ABORTED;
    }
    return observed;
  }
  observed.status.process_id = launch->pid;
  if (report) {
    observed.status.status = report->status;
  } else {
    observed.status.status.current_state = kServiceStartPending;
  }
  ServiceStatus &status = observed.status.status;
  if (status.current_state == kServiceStopped) {
    observed.status.process_id = 0;
  } else {
    // A stop kept but never sent to a process that still says it runs is
    // still to go: the manager accepts that stop, and sends it when asked
    // again. A service on its way out otherwise accepts nothing.
    const StopRecord stop = stop_record_of(paths, *launch);
    const bool unsent = stop == StopRecord::kKept && status.current_state == kServiceRunning;
    if (stop != StopRecord::kNone) status.current_state = kServiceStopPending;
    if (status.current_state == kServiceStopPending)
      status.controls_accepted = unsent ? status.controls_accepted & kServiceAcceptStop : 0;
  }
  return observed;
}

// A service that has reported itself stopped is stopped, also while its
// process is still on its way out: a start or a deletion gives the process a
// moment to go (so that the next one finds it gone), and goes ahead when it
// takes longer, which a busy machine can make it; its last report was its
// last word.
void let_stopped_process_go(Observed &observed) {
  if (!observed.process || observed.status.status.current_state != kServiceStopped) return;
  (void)wait_process_exit(*observed.process, kStoppedExitWaitMs);
  observed.process.reset();
}

bool delete_pending(const ServicePaths &paths) { return exists_no_follow(paths.delete_pending); }

// A service deleted while it ran goes away once it is seen stopped.
bool reap_if_deleted(const ServicePaths &paths, const Observed &observed) {
  if (!delete_pending(paths) || observed.process) return false;
  if (::geteuid() != 0) return true;  // gone for every caller, removed by the next root caller
  std::error_code ignored;
  std::filesystem::remove_all(paths.dir, ignored);
  return true;
}

Win32Result<StoredConfig> load_live_config(const std::filesystem::path &root, std::string_view name,
                                           Observed *observed_out = nullptr) {
  if (!detail::valid_service_name(name)) return win32_error(ERROR_INVALID_NAME);
  ServicePaths paths = service_paths(root, name);
  auto stored = load_config(paths);
  if (!stored) return stored;
  Observed observed = observe(paths, *stored);
  if (reap_if_deleted(paths, observed)) return win32_error(ERROR_SERVICE_DOES_NOT_EXIST);
  if (observed_out) *observed_out = std::move(observed);
  return stored;
}

// The common start of a change: root, a live registration, not deleted.
Win32Result<StoredConfig> load_for_change(const std::filesystem::path &root, std::string_view name,
                                          Observed *observed) {
  if (auto root_only = require_root(); !root_only) return win32_error(root_only.error());
  auto stored = load_live_config(root, name, observed);
  if (!stored) return stored;
  if (delete_pending(service_paths(root, name))) return win32_error(ERROR_SERVICE_MARKED_FOR_DELETE);
  return stored;
}

Win32Result<StoredConfig> resolve(const ServiceAccountResolver &resolver, const ServiceConfig &config) {
  if (!config_is_storable(config)) return win32_error(ERROR_INVALID_PARAMETER);
  if (!resolver) return win32_error(ERROR_SERVICE_LOGON_FAILED);
  auto account = resolver(config.account);
  if (!account) return win32_error(account.error());
  // A service never runs as root through this manager: its account is what
  // confines it.
  if (account->uid == 0 || account->gid == 0) return win32_error(ERROR_INVALID_PARAMETER);
  return StoredConfig{config, account->uid, account->gid};
}

// The status directory belongs to the service's account, made afresh for
// each start so that no report of an earlier process survives.
Win32Result<void> prepare_status_dir(const ServicePaths &paths, const StoredConfig &stored) {
  std::error_code ignored;
  std::filesystem::remove_all(paths.status_dir, ignored);
  if (::mkdir(paths.status_dir.c_str(), 0700) != 0) return last_errno_error();
  if (::chown(paths.status_dir.c_str(), stored.uid, stored.gid) != 0) return last_errno_error();
  if (::chmod(paths.status_dir.c_str(), kDirMode) != 0) return last_errno_error();
  return {};
}

}  // namespace

Win32Result<void> ServiceManager::open_service(std::string_view name) const {
  auto stored = load_live_config(root_, name);
  if (!stored) return win32_error(stored.error());
  return {};
}

ServiceAccountResolver virtual_service_accounts() {
  return [](std::string_view account_name) -> Win32Result<AccountSpec> {
    std::string prefix = std::string(kServiceDomain) + "\\";
    if (account_name.size() <= prefix.size() || account_name.substr(0, prefix.size()) != prefix) {
      return win32_error(ERROR_INVALID_SERVICE_ACCOUNT);
    }
    VirtualAccount account;
    if (!allocate_virtual_account(account_name.substr(prefix.size()), &account)) {
      return win32_error(get_last_error());
    }
    AccountSpec run_as;
    run_as.uid = account.uid;
    run_as.gid = account.gid;
    run_as.name = std::string(account_name);
    return run_as;
  };
}

Win32Result<ServiceHandle> ServiceManager::open_service(std::string_view name,
                                                        std::uint32_t desired_access) const {
  if (auto exists = open_service(name); !exists) return win32_error(exists.error());
  if ((desired_access & ~kServiceReadAccess) != 0 && ::geteuid() != 0)
    return win32_error(ERROR_ACCESS_DENIED);
  return ServiceHandle(*this, std::string(name), desired_access);
}

Win32Result<void> ServiceHandle::need(std::uint32_t right) const {
  if ((access_ & right) != right) return win32_error(ERROR_ACCESS_DENIED);
  return {};
}

Win32Result<ServiceStatusProcess> ServiceHandle::query_status() const {
  if (auto granted = need(kServiceQueryStatus); !granted) return win32_error(granted.error());
  return manager_.query_status(name_);
}

Win32Result<ServiceConfig> ServiceHandle::query_config() const {
  if (auto granted = need(kServiceQueryConfig); !granted) return win32_error(granted.error());
  return manager_.query_config(name_);
}

Win32Result<void> ServiceHandle::change_config(const ServiceConfig &config) const {
  if (auto granted = need(kServiceChangeConfig); !granted) return granted;
  return manager_.change_config(name_, config);
}

Win32Result<void> ServiceHandle::set_sid_type(std::uint32_t sid_type) const {
  if (auto granted = need(kServiceChangeConfig); !granted) return granted;
  return manager_.set_sid_type(name_, sid_type);
}

Win32Result<std::uint32_t> ServiceHandle::query_sid_type() const {
  if (auto granted = need(kServiceQueryConfig); !granted) return win32_error(granted.error());
  return manager_.query_sid_type(name_);
}

Win32Result<SecurityDescriptor> ServiceHandle::query_security() const {
  if (auto granted = need(kServiceReadControl); !granted) return win32_error(granted.error());
  return manager_.query_security(name_);
}

Win32Result<void> ServiceHandle::set_security(const SecurityDescriptor &descriptor) const {
  if (auto granted = need(kServiceWriteDac); !granted) return granted;
  return manager_.set_security(name_, descriptor);
}

Win32Result<void> ServiceHandle::start() const {
  if (auto granted = need(kServiceStart); !granted) return granted;
  return manager_.start_service(name_);
}

Win32Result<ServiceStatus> ServiceHandle::control(std::uint32_t control) const {
  std::uint32_t right = control == kServiceControlInterrogate ? kServiceInterrogate : kServiceStop;
  if (auto granted = need(right); !granted) return win32_error(granted.error());
  return manager_.control_service(name_, control);
}

Win32Result<void> ServiceHandle::remove() const {
  if (auto granted = need(kServiceDelete); !granted) return granted;
  return manager_.delete_service(name_);
}

Win32Result<void> ServiceManager::create_service(std::string_view name, const ServiceConfig &config) const {
  if (auto root_only = require_root(); !root_only) return root_only;
  if (!detail::valid_service_name(name)) return win32_error(ERROR_INVALID_NAME);
  ServicePaths paths = service_paths(root_, name);
  if (auto existing = load_live_config(root_, name); existing) {
    return win32_error(delete_pending(paths) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
  } else if (existing.error() != ERROR_SERVICE_DOES_NOT_EXIST) {
    return win32_error(existing.error());
  }
  auto stored = resolve(resolve_account_, config);
  if (!stored) return win32_error(stored.error());
  if (auto dir = make_root_dir(detail::services_dir(root_)); !dir) return dir;
  std::error_code ignored;
  std::filesystem::remove_all(paths.dir, ignored);  // a record without a valid configuration
  if (auto dir = make_root_dir(paths.dir); !dir) return dir;
  return detail::write_record(paths.config, format_config(*stored), kRootFileMode);
}

Win32Result<void> ServiceManager::change_config(std::string_view name, const ServiceConfig &config) const {
  auto existing = load_for_change(root_, name, nullptr);
  if (!existing) return win32_error(existing.error());
  ServicePaths paths = service_paths(root_, name);
  auto stored = resolve(resolve_account_, config);
  if (!stored) return win32_error(stored.error());
  return detail::write_record(paths.config, format_config(*stored), kRootFileMode);
}

Win32Result<ServiceConfig> ServiceManager::query_config(std::string_view name) const {
  auto stored = load_live_config(root_, name);
  if (!stored) return win32_error(stored.error());
  return stored->config;
}

Win32Result<void> ServiceManager::set_sid_type(std::string_view name, std::uint32_t sid_type) const {
  if (!known_sid_type(sid_type)) return win32_error(ERROR_INVALID_PARAMETER);
  auto stored = load_for_change(root_, name, nullptr);
  if (!stored) return win32_error(stored.error());
  return detail::write_record(service_paths(root_, name).sid_type, std::to_string(sid_type) + "\n",
                              kRootFileMode);
}

Win32Result<std::uint32_t> ServiceManager::query_sid_type(std::string_view name) const {
  auto stored = load_live_config(root_, name);
  if (!stored) return win32_error(stored.error());
  auto text = detail::read_record(service_paths(root_, name).sid_type, 0);
  if (!text) {
    // Never set: a new service has no SID of its own in its token.
    if (text.error() == ERROR_FILE_NOT_FOUND) return kServiceSidTypeNone;
    return win32_error(text.error());
  }
  auto sid_type = detail::field_number(detail::parse_fields("t=" + *text), "t");
  if (!sid_type || !known_sid_type(*sid_type)) return win32_error(ERROR_INVALID_DATA);
  return static_cast<std::uint32_t>(*sid_type);
}

Win32Result<void> ServiceManager::set_security(std::string_view name,
                                               const SecurityDescriptor &descriptor) const {
  if (auto root_only = require_root(); !root_only) return root_only;
  if (!descriptor.dacl_present) return win32_error(ERROR_INVALID_PARAMETER);
  SecurityDescriptor dacl_only;
  dacl_only.dacl_present = true;
  dacl_only.dacl_null = descriptor.dacl_null;
  dacl_only.dacl_protected = descriptor.dacl_protected;
  dacl_only.dacl = descriptor.dacl;
  std::string sddl;
  if (!convert_security_descriptor_to_sddl(dacl_only, &sddl)) return win32_error(get_last_error());
  auto stored = load_live_config(root_, name);
  if (!stored) return win32_error(stored.error());
  return detail::write_record(service_paths(root_, name).security, sddl, kRootFileMode);
}

Win32Result<SecurityDescriptor> ServiceManager::query_security(std::string_view name) const {
  auto stored = load_live_config(root_, name);
  if (!stored) return win32_error(stored.error());
  auto text = detail::read_record(service_paths(root_, name).security, 0);
  if (!text) {
    if (text.error() == ERROR_FILE_NOT_FOUND) return SecurityDescriptor{};
    return win32_error(text.error());
  }
  SecurityDescriptor descriptor;
  if (!convert_sddl_to_security_descriptor(*text, &descriptor)) return win32_error(ERROR_INVALID_DATA);
  return descriptor;
}

Win32Result<ServiceStatusProcess> ServiceManager::query_status(std::string_view name) const {
  Observed observed;
  auto stored = load_live_config(root_, name, &observed);
  if (!stored) return win32_error(stored.error());
  return observed.status;
}

Win32Result<void> ServiceManager::start_service(std::string_view name) const {
  Observed observed;
  auto stored = load_for_change(root_, name, &observed);
  if (!stored) return win32_error(stored.error());
  ServicePaths paths = service_paths(root_, name);
  let_stopped_process_go(observed);
  if (observed.process) return win32_error(ERROR_SERVICE_ALREADY_RUNNING);
  // An earlier process's.
  ::unlink(paths.stop_requested.c_str());
  ::unlink(paths.stop_sent.c_str());
  if (auto dir = prepare_status_dir(paths, *stored); !dir) return dir;
  if (auto pipes = grant_pipe_creation(root_, stored->uid); !pipes) return pipes;

  // As on Windows, a service may seal data with the machine's key: the key
  // exists before any service runs, and the service reads it through the
  // machine-key group (it may read the key, never make or change it).
  MachineKeyLocation key_location{(root_ / "keys").native()};
  gid_t key_group = 0;
  if (!ensure_machine_key(key_location, &key_group)) return win32_error(get_last_error());

  SpawnRequest request;
  request.program = stored->config.binary;
  request.arguments = stored->config.arguments;
  request.account.uid = stored->uid;
  request.account.gid = stored->gid;
  request.account.groups = stored->config.supplementary_groups;
  request.account.groups.push_back(key_group);
  request.account.name = stored->config.account;
  request.extra.push_back("VARKO_SYSTEM_ROOT=" + root_.native());
  request.detach_output = true;
  // The program may run only once the launch record names it: that record
  // is how its dispatcher knows the manager started it.
  request.before_exec = [&](const ProcessHandle &child) -> Win32Result<void> {
    auto start = process_start_time(child);
    if (!start) return win32_error(start.error());
    return detail::write_record(paths.launch, detail::format_launch({child.pid(), *start}), kRootFileMode);
  };
  auto child = spawn_as_user(request);
  if (!child) {
    ::unlink(paths.launch.c_str());
    return win32_error(child.error());
  }
  return {};
}

Win32Result<ServiceStatus> ServiceManager::control_service(std::string_view name,
                                                           std::uint32_t control) const {
  bool interrogate = control == kServiceControlInterrogate;
  if (!interrogate) {
    if (auto root_only = require_root(); !root_only) return win32_error(root_only.error());
  }
  Observed observed;
  auto stored = load_live_config(root_, name, &observed);
  if (!stored) return win32_error(stored.error());
  const ServiceStatus &status = observed.status.status;
  if (!observed.process || status.current_state == kServiceStopped)
    return win32_error(ERROR_SERVICE_NOT_ACTIVE);
  if (interrogate) return status;

  std::uint32_t needed = 0;
  int signal_number = 0;
  if (control == kServiceControlStop) {
    needed = kServiceAcceptStop;
    signal_number = kStopSignal;
  } else if (control == kServiceControlShutdown) {
    needed = kServiceAcceptShutdown;
    signal_number = kShutdownSignal;
  } else {
    return win32_error(ERROR_INVALID_PARAMETER);
  }
  // The one control a stopping service accepts is the stop it was never
  // sent: it goes now. Any other control of a service on its way in or
  // out is refused, a stop under way included.
  const bool resend = status.current_state == kServiceStopPending && (status.controls_accepted & needed) != 0;
  if (!resend &&
      (status.current_state == kServiceStartPending || status.current_state == kServiceStopPending)) {
    return win32_error(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  }
  if ((status.controls_accepted & needed) == 0) return win32_error(ERROR_INVALID_SERVICE_CONTROL);
  // Kept before the control goes, so that no look after it sees the service
  // running; a stop sent again already has its record.
  const ServicePaths paths = service_paths(root_, name);
  if (!resend) {
    if (auto kept = detail::write_record(paths.stop_requested, detail::format_launch(*observed.launch),
                                         kRootFileMode);
        !kept)
      return win32_error(kept.error());
  }
  if (auto sent = signal_process(*observed.process, signal_number); !sent) {
    ::unlink(paths.stop_requested.c_str());
    return win32_error(sent.error());
  }
  // The control has gone: from now on it is under way and never sent again.
  // Without the mark (its maker killed first) the stop reads as never sent,
  // and a stop asked again sends it once more, which does no more than this
  // one.
  (void)::rename(paths.stop_requested.c_str(), paths.stop_sent.c_str());
  return status;
}

Win32Result<void> ServiceManager::delete_service(std::string_view name) const {
  Observed observed;
  auto stored = load_for_change(root_, name, &observed);
  if (!stored) return win32_error(stored.error());
  ServicePaths paths = service_paths(root_, name);
  let_stopped_process_go(observed);
  if (observed.process) return detail::write_record(paths.delete_pending, "1\n", kRootFileMode);
  std::error_code error;
  std::filesystem::remove_all(paths.dir, error);
  if (error) return win32_error(detail::code_from_errno(error.value()));
  return {};
}

}  // namespace platform
