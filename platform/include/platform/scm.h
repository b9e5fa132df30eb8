#pragma once
// The service control manager, as a library and without a daemon. Each
// service is a record under <root>/services/<name>/:
//   config     the registration, written by root (mode 0644)
//   security   the service object's DACL as SDDL, by root
//   launch     the process the manager started last (pid and kernel start
//              time), written by root before the program may run
//   status/    owned by the service's account; status/state is the
//              service's own report (SetServiceStatus)
//   sid-type   the service SID type (SERVICE_SID_INFO), by root; absent: none
//   delete-pending  marks a service deleted while its process still runs
//   stop-requested  the process (pid and start time) that was sent a stop or
//              shutdown control, written by root before the control
//   stop-sent  the same record, renamed so once the control has gone
// Only root changes anything; everyone may query. A query believes a
// running service only while the launched process is alive, is the same
// process (start time), runs as the service's account and runs the
// registered program. A process that was sent a stop and has not reported
// itself stopped is reported stopping, whatever it last reported: the
// control was asked of it and is still to be carried out. A stopping
// service accepts no control, but for a stop that was kept and never sent
// (its sender died between the record and the control) to a process whose
// own last report says it runs: that one reports kServiceAcceptStop, and is
// sent when asked again.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/security.h"
#include "platform/unique_fd.h"
#include "platform/win32_result.h"

namespace platform {

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

// SERVICE_SID_INFO's types. The virtual account already gives the service's
// process its service SID; the type is kept and reported as Windows does.
inline constexpr std::uint32_t kServiceSidTypeNone = 0;
inline constexpr std::uint32_t kServiceSidTypeUnrestricted = 1;
inline constexpr std::uint32_t kServiceSidTypeRestricted = 3;

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x4;

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

// Access rights of a service object.
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceEnumerateDependents = 0x0008;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;
inline constexpr std::uint32_t kServiceDelete = 0x00010000;
inline constexpr std::uint32_t kServiceReadControl = 0x00020000;
inline constexpr std::uint32_t kServiceWriteDac = 0x00040000;
inline constexpr std::uint32_t kServiceAllAccess = 0x000F01FF;
// What every caller is granted; the rest is root's alone.
inline constexpr std::uint32_t kServiceReadAccess = kServiceQueryConfig | kServiceQueryStatus |
                                                    kServiceEnumerateDependents | kServiceInterrogate |
                                                    kServiceReadControl;

// Controls travel to the service process as signals.
inline constexpr int kStopSignal = 15;      // SIGTERM
inline constexpr int kShutdownSignal = 30;  // SIGPWR

// SERVICE_STATUS.
struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = kServiceStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  bool operator==(const ServiceStatus &) const = default;
};

// SERVICE_STATUS_PROCESS: the status with the process id (0 unless the
// service's process runs).
struct ServiceStatusProcess {
  ServiceStatus status;
  pid_t process_id = 0;
};

struct ServiceConfig {
  std::string display_name;
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceDemandStart;
  std::uint32_t error_control = kServiceErrorNormal;
  std::filesystem::path binary;        // the program, an absolute path
  std::vector<std::string> arguments;  // given to the program after its path
  std::string account;                 // e.g. "NT SERVICE\VarkoBroker"
  std::vector<gid_t> supplementary_groups;
  bool operator==(const ServiceConfig &) const = default;
};

// Finds the account a service runs as, allocating a virtual service account
// when asked to (at create and reconfiguration). The account table lives
// with the accounts code; the manager only records the ids it is given.
using ServiceAccountResolver = std::function<Win32Result<AccountSpec>(std::string_view account_name)>;

class ServiceHandle;

// The resolver of this system: "NT SERVICE\<service>" is the service's
// virtual account from the root's account table, allocated on first use.
// Other accounts are refused with ERROR_INVALID_SERVICE_ACCOUNT.
ServiceAccountResolver virtual_service_accounts();

// OpenSCManager. Every call is a short synchronous pass over the records.
class ServiceManager {
 public:
  ServiceManager(std::filesystem::path root, ServiceAccountResolver resolve_account)
      : root_(std::move(root)), resolve_account_(std::move(resolve_account)) {}

  const std::filesystem::path &root() const { return root_; }

  // OpenService: the service exists (ERROR_SERVICE_DOES_NOT_EXIST otherwise).
  Win32Result<void> open_service(std::string_view name) const;
  // OpenService with the access wanted: ERROR_ACCESS_DENIED when the caller
  // is not root and wants more than kServiceReadAccess.
  Win32Result<ServiceHandle> open_service(std::string_view name, std::uint32_t desired_access) const;

  // CreateService: ERROR_SERVICE_EXISTS when registered,
  // ERROR_SERVICE_MARKED_FOR_DELETE while a deleted one still runs.
  Win32Result<void> create_service(std::string_view name, const ServiceConfig &config) const;
  // ChangeServiceConfig with every field given.
  Win32Result<void> change_config(std::string_view name, const ServiceConfig &config) const;
  Win32Result<ServiceConfig> query_config(std::string_view name) const;

  // ChangeServiceConfig2 / QueryServiceConfig2 with SERVICE_CONFIG_SERVICE_SID_INFO.
  // A reconfiguration keeps it; ERROR_INVALID_PARAMETER for an unknown type.
  Win32Result<void> set_sid_type(std::string_view name, std::uint32_t sid_type) const;
  Win32Result<std::uint32_t> query_sid_type(std::string_view name) const;

  // SetServiceObjectSecurity with DACL_SECURITY_INFORMATION: the DACL of
  // `descriptor` replaces the service's (kept as SDDL in the record).
  // QueryServiceObjectSecurity gives it back; a service whose DACL was never
  // set has none (dacl_present false).
  Win32Result<void> set_security(std::string_view name, const SecurityDescriptor &descriptor) const;
  Win32Result<SecurityDescriptor> query_security(std::string_view name) const;

  // StartService: starts the registered program and returns once it runs
  // (it reports its own state afterwards). ERROR_SERVICE_ALREADY_RUNNING
  // while a process of the service lives.
  Win32Result<void> start_service(std::string_view name) const;

  // ControlService: stop and shutdown are delivered to the process, which
  // from then on is reported stop-pending until it reports itself stopped or
  // ends; interrogate only reads. Returns the status at the time of the
  // call. ERROR_SERVICE_CANNOT_ACCEPT_CTRL while the service starts or
  // stops, a stop under way included, except that a stop kept and never
  // sent (the service stopping and accepting the stop) is sent now. A
  // sender killed between the control and its mark leaves a stop that
  // reads never sent: sent again, it does no more than the first.
  Win32Result<ServiceStatus> control_service(std::string_view name, std::uint32_t control) const;

  // QueryServiceStatusEx (SC_STATUS_PROCESS_INFO).
  Win32Result<ServiceStatusProcess> query_status(std::string_view name) const;

  // DeleteService: a stopped service is removed at once; a running one is
  // marked and disappears once its process has gone.
  Win32Result<void> delete_service(std::string_view name) const;

 private:
  std::filesystem::path root_;
  ServiceAccountResolver resolve_account_;
};

// An open service with the access granted at open; each call needs its
// right (ERROR_ACCESS_DENIED otherwise), as the Windows calls do.
class ServiceHandle {
 public:
  ServiceHandle(ServiceManager manager, std::string name, std::uint32_t access)
      : manager_(std::move(manager)), name_(std::move(name)), access_(access) {}

  const std::string &name() const { return name_; }
  std::uint32_t access() const { return access_; }

  Win32Result<ServiceStatusProcess> query_status() const;
  Win32Result<ServiceConfig> query_config() const;
  Win32Result<void> change_config(const ServiceConfig &config) const;
  Win32Result<void> set_sid_type(std::uint32_t sid_type) const;
  Win32Result<std::uint32_t> query_sid_type() const;
  Win32Result<SecurityDescriptor> query_security() const;
  Win32Result<void> set_security(const SecurityDescriptor &descriptor) const;
  Win32Result<void> start() const;
  Win32Result<ServiceStatus> control(std::uint32_t control) const;
  Win32Result<void> remove() const;  // DeleteService

 private:
  Win32Result<void> need(std::uint32_t right) const;

  ServiceManager manager_;
  std::string name_;
  std::uint32_t access_;
};

// NotifyServiceStatusChange, as a wait: a watch made before its owner reads
// a service's status wakes once anything that status is made of may have
// changed (the service's report, its launch, the end of its process), so a
// change between the read and the wait is never missed. Wakes may be
// spurious: read the status again after each.
class ServiceStatusWatch {
 public:
  ServiceStatusWatch(const std::filesystem::path &root, std::string_view name);

  // Whether the watch could be set up; without it a wait only sleeps.
  bool valid() const { return notify_.valid(); }
  // True at a change, false at the deadline (or at once without a watch).
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  UniqueFd notify_;
  ProcessHandle process_;
};

// ---------------------------------------------------------------------------
// The service's side.

// LPHANDLER_FUNCTION_EX without event data: returns a Windows error code.
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control)>;
using ServiceMainFunction = std::function<void()>;

struct ServiceStatusHandle {
  int id = 0;
  explicit operator bool() const { return id != 0; }
};

// StartServiceCtrlDispatcher for one service. Refuses with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT unless this very process is the
// one the manager launched for the service. Runs the service main on the
// calling thread and delivers stop and shutdown to the registered handler on
// a thread of its own until the service main returns. Must be called before
// the process starts any other thread: the control signals are blocked here
// and every later thread inherits that.
Win32Result<void> start_service_ctrl_dispatcher(const std::filesystem::path &root, std::string_view name,
                                                ServiceMainFunction service_main);

// RegisterServiceCtrlHandlerEx, from within the service main.
Win32Result<ServiceStatusHandle> register_service_ctrl_handler(std::string_view name,
                                                               ServiceControlHandler handler);

// SetServiceStatus: the state the manager reports to every query.
Win32Result<void> set_service_status(ServiceStatusHandle handle, const ServiceStatus &status);

}  // namespace platform
