/*
 * Moves large decodes onto one strand and hands the result back to the waiting coroutine.
 */
#include "service/parse_gate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "protocol/envelope.h"

namespace service {

namespace asio = boost::asio;

namespace {

// Runs on the gate's strand without suspending, so no two of these overlap.
asio::awaitable<void> run_now(std::function<void()> &work) {
  work();
  co_return;
}

}  // namespace

ParseGate::ParseGate(const asio::any_io_executor &executor) : strand_(asio::make_strand(executor)) {}

asio::awaitable<void> ParseGate::run(std::function<void()> work) {
  // run_now holds only a reference to work; that is valid because this coroutine's frame owns it
  // and stays suspended until the call has finished.
  co_await asio::co_spawn(strand_, run_now(work), asio::use_awaitable);
}

asio::awaitable<common::Result<protocol::Request>> ParseGate::decode_request(
    std::span<const std::uint8_t> body) {
  if (body.size() < kGatedBodyBytes) co_return protocol::decode_request_body(body);
  std::optional<common::Result<protocol::Request>> request;
  // Filled before run resumes, so the dereference below finds a value.
  co_await run([&] { request.emplace(protocol::decode_request_body(body)); });
  co_return std::move(*request);
}

}  // namespace service
