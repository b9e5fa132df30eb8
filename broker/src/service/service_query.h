#pragma once
// Opening the service VarkoBroker and asking for its running process.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "platform/scm.h"

namespace service {

// The Windows service this program is and talks to.
inline constexpr std::string_view SERVICE_NAME = "VarkoBroker";

// OpenService on the service VarkoBroker with the access wanted. When `windows_error` is given it receives
// the Windows error of the failed step (0 on success), so that a caller can tell a missing service (1060)
// from a refused one.
common::Result<platform::ServiceHandle> open_service(std::uint32_t desired_access,
                                                     std::uint32_t *windows_error = nullptr);

// The process id of the running service.
common::Result<pid_t> running_service_pid();

// Whether a status reads stopping only by a stop that the manager kept and
// never sent (its sender died between the two): the process runs on, never
// told to stop, and the manager sends that stop when asked again.
bool stop_never_sent(const platform::ServiceStatus &status);

// Whether the service runs, counting one that reads stopping only by a stop
// never sent: whoever stops it must see it started again.
bool service_counts_as_running();

// Whether the service VarkoBroker is registered; a service that cannot be
// opened for another reason is a failure, not an absent service.
common::Result<bool> service_registered();

// The same under an explicit system root.
common::Result<platform::ServiceHandle> open_service_at(const std::filesystem::path &root,
                                                        std::uint32_t desired_access,
                                                        std::uint32_t *windows_error = nullptr);

common::Result<pid_t> running_service_pid_at(const std::filesystem::path &root);

}  // namespace service
