#pragma once
// Large request bodies are decoded one at a time, whichever worker thread
// read them. A body's tree costs a few times the frame's bytes while it is
// built, so the service's peak memory would otherwise grow with its worker
// threads. Callers are served in the order they arrive. Bodies under 64 KiB,
// every ordinary request, pass at once: their trees are small, and they
// never wait behind someone's large frames.
//
// Include only where the connection handler or a test reads requests
// (pulls in Boost.Asio).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/result.h"
#include "protocol/request.h"

namespace service {

inline constexpr std::size_t kGatedBodyBytes = 64 * 1024;

class ParseGate {
 public:
  explicit ParseGate(const boost::asio::any_io_executor &executor);

  // Runs `work` once no other work of this gate runs, in arrival order.
  boost::asio::awaitable<void> run(std::function<void()> work);

  // protocol::decode_request_body: a large body once no other is being
  // decoded, a small one at once.
  // `body` must stay alive until the result is there.
  boost::asio::awaitable<common::Result<protocol::Request>> decode_request(
      std::span<const std::uint8_t> body);

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
};

}  // namespace service
