#pragma once
// Asking the service to release an update ticket: one releaseUpdate request
// over the service pipe, answered complete or with the release's error.
// The answer is awaited without a time limit: the service may first wait
// for a staging in progress.
//
// Include only where a coroutine awaits it (pulls in Boost.Asio).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string>

#include "common/result.h"

namespace update {

inline constexpr char kReleaseAnswerInvalid[] = "更新票据释放响应无效";

boost::asio::awaitable<common::Status> request_ticket_release(std::string ticket);

// The exchange on a pipe already connected to the service.
boost::asio::awaitable<common::Status> exchange_ticket_release(
    boost::asio::local::stream_protocol::socket &pipe, std::string ticket);

}  // namespace update
