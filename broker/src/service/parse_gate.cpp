#include "service/parse_gate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "protocol/envelope.h"

namespace service {

namespace asio = boost::asio;

namespace {

// Runs on the gate's strand without suspending, so no two of these overlap.
asio::awaitable<void> decode_now(std::span<const std::uint8_t> body,
                                 std::optional<common::Result<protocol::Request>> &out) {
  out.emplace(protocol::decode_request_body(body));
  co_return;
}

}  // namespace

ParseGate::ParseGate(const asio::any_io_executor &executor) : strand_(asio::make_strand(executor)) {}

asio::awaitable<common::Result<protocol::Request>> ParseGate::decode_request(
    std::span<const std::uint8_t> body) {
  std::optional<common::Result<protocol::Request>> request;
  co_await asio::co_spawn(strand_, decode_now(body, request), asio::use_awaitable);
  co_return std::move(*request);
}

}  // namespace service
