#pragma once
// Whether a newly started service really answers: ready, protocol version 2,
// over the real pipe.

#include <chrono>

#include "common/result.h"

namespace installation::transaction {

// The probe's one failure, whatever the last attempt met.
inline constexpr const char *kUnhealthyServiceText = "新服务未能通过协议健康检查";

struct HealthProbeLimits {
  int attempts = 50;
  std::chrono::milliseconds per_attempt{1000};
  std::chrono::milliseconds pause{100};
};

// Blocks until the probe ends (about 55 s at most with the defaults).
common::Status check_new_service_health(HealthProbeLimits limits = {});

// Starts the installed service again where it no longer runs, and succeeds
// once it answers. A service reports no stop-pending state: one that an
// installer asked to stop, and then gave up waiting for, still reports
// running while it answers nobody, and ends later. Such a service (or one
// that does not answer for any other reason) is let finish its stop and is
// started afresh.
common::Status restart_answering_service();

}  // namespace installation::transaction
