#pragma once
// Request bodies are decoded one at a time, whichever worker thread read
// them. A body's tree costs several times the frame's bytes while it is
// built, so the service's peak memory would otherwise grow with its worker
// threads; decoding is short (a few milliseconds for the largest frame), so
// the queue costs the other callers little. Callers are served in the order
// they arrive.
//
// Include only where the connection handler or a test reads requests
// (pulls in Boost.Asio).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <span>

#include "common/result.h"
#include "protocol/request.h"

namespace service {

class ParseGate {
 public:
  explicit ParseGate(const boost::asio::any_io_executor &executor);

  // Runs `work` once no other work of this gate runs, in arrival order.
  boost::asio::awaitable<void> run(std::function<void()> work);

  // protocol::decode_request_body, once no other body is being decoded.
  // `body` must stay alive until the result is there.
  boost::asio::awaitable<common::Result<protocol::Request>> decode_request(
      std::span<const std::uint8_t> body);

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
};

}  // namespace service
