#pragma once
// Whether a newly started service really answers: ready, protocol version 2,
// over the real pipe.

#include <chrono>

#include "common/result.h"

namespace installation::transaction {

// The probe's one failure, whatever the last attempt met.
inline constexpr const char *kUnhealthyServiceText = "新服务未能通过协议健康检查";
// The same, of a service that was there before and was started again.
inline constexpr const char *kUnhealthyRestartedServiceText = "重新启动的服务未能通过协议健康检查";

struct HealthProbeLimits {
  int attempts = 50;
  std::chrono::milliseconds per_attempt{1000};
  std::chrono::milliseconds pause{100};
};

// Blocks until the probe ends (about 55 s at most with the defaults).
common::Status check_new_service_health(HealthProbeLimits limits = {},
                                        const char *failure = kUnhealthyServiceText);

// Starts the installed service again where it no longer runs, and succeeds
// once it answers. A service that an installer asked to stop, and then gave
// up waiting for, may still answer while its stop is to come: it is let
// finish its stop and started afresh, and so is a running service that does
// not answer. A stop that outlasts the wait fails with
// service::kStopOutlastsWaitText.
common::Status restart_answering_service();

}  // namespace installation::transaction
