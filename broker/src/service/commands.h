#pragma once
// The service commands: register, configure, start, stop, remove and
// repair the VarkoBroker service.

#include <chrono>
#include <functional>

#include "common/result.h"
#include "platform/scm.h"

namespace service {

// How long a command waits for the service to reach a state: this many
// status checks, this far apart. Where the service's status can be
// watched, the wait looks again at each change instead, within the same
// time.
struct StateWait {
  int checks = 100;
  std::chrono::milliseconds interval = std::chrono::milliseconds(100);
};

// A stop that did not end within its wait: the service was asked to stop
// and may still end afterwards.
inline constexpr const char *kStillStoppingText = "服务仍在停止，不能替换程序";
// A service that still started when a stop's wait ran out: it refuses the
// control until it runs, and nothing asks it afterwards.
inline constexpr const char *kStillStartingText = "服务仍在启动，未能停止，请稍后重试";
// A stop that outlasted the wait of a run that was to start the service
// again: the service may still end, and nothing starts it then.
inline constexpr const char *kStopOutlastsWaitText =
    "服务停止尚未完成，停止后不会自动启动，请稍后重新运行安装包以启动服务";

common::Status run_install(StateWait wait = {});
common::Status run_stop_or_uninstall(bool uninstall, StateWait wait = {});
common::Status run_repair();

// Asks the service to stop, also once a service that is still starting
// runs, and waits until it reports itself stopped. Fails with
// `still_stopping` when it has not within the wait, with kStillStartingText
// when it was still starting then, and with the manager's error when a
// running service could not be asked.
common::Status stop_service(const platform::ServiceHandle &handle, StateWait wait,
                            const char *still_stopping);

// Before the service is started again: lets a stop it was asked for end,
// after asking for one first with `ask_to_stop`. A stop pending by the
// manager's record alone is asked again. Fails with kStopOutlastsWaitText
// when the stop does not end within the wait.
common::Status let_stop_end(StateWait wait, bool ask_to_stop);

// Waits until the service reports a running process.
bool wait_until_running(StateWait wait);

// Waits until `reached` holds, looking again whenever the service's status
// changes and at least once an interval; true when it held at the last
// look. Only the time spent waiting between looks counts toward the wait.
bool wait_for_service_state(StateWait wait, const std::function<bool()> &reached);

}  // namespace service
