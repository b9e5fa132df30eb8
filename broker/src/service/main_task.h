#pragma once
// The service's main task: start-up checks in their fixed order, then the
// accept loop until a stop.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "common/result.h"
#include "service/accept_loop.h"

namespace service {

// `on_running` reports the service running once start-up is complete.
boost::asio::awaitable<common::Status> run_main_loop(std::function<void()> on_running,
                                                     const std::atomic<bool> &stop_requested,
                                                     AcceptLoopLimits limits = {});

}  // namespace service
