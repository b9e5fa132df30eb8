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

}  // namespace installation::transaction
