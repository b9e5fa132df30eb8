/*
 * Takes one pipe from its first frame to its last reply. handle_connection decodes a single
 * Request and picks one of four routes by its type: a Connect takes the socket itself, while
 * staging, listing and dispatch borrow it by reference. When a borrowed route fails, the client is
 * sent an Error response; a failed read or write is only returned as the status. Frames written by
 * this code go through write_frame_within, which gives each a fresh deadline.
 */
#include "service/connection_handler.h"

#include <boost/asio/this_coro.hpp>

#include "common/io_deadline.h"
#include "protocol/pipe_frames.h"
#include "service/connect_request.h"
#include "update/staging.h"
#include "windows/token_identity.h"

namespace service {

namespace asio = boost::asio;
using protocol::Request;
using protocol::Response;

namespace {

// The staging's own replies are bounded like every other reply.
update::StagingLimits staging_limits(const HandlerLimits &limits) {
  update::StagingLimits staging = limits.staging;
  // Replaces whatever limits.staging held here, on a copy, so the caller's limits stay unchanged.
  staging.reply_write = limits.reply_write;
  return staging;
}

// A staging answers its own Ready and Staged; only a failure is answered
// here, also after a failed Staged.
asio::awaitable<common::Status> stage_and_answer(PipeSocket &pipe, const windows::TokenIdentity &caller,
                                                 const Request::BeginUpdate &request,
                                                 update::StagingLimits limits) {
  auto staged = co_await update::stage_update(pipe, caller, request.size, request.signature, limits);
  if (staged) co_return common::ok();
  const Response failure = Response::Error{std::move(staged).error()};
  // The result is that of the write: a staging that failed but whose Error reached the client ends
  // as ok.
  co_return co_await write_reply(pipe, failure, limits.reply_write);
}

asio::awaitable<common::Status> dispatch_and_answer(PipeSocket &pipe, store::SharedStore store,
                                                    const windows::TokenIdentity &caller, Request request,
                                                    const HandlerLimits &limits) {
  auto answer = co_await dispatch_request(std::move(store), caller, std::move(request), limits.dispatch);
  // Named, not a temporary inside the co_await: g++ 12 destroys such
  // temporaries twice.
  const Response response =
      answer ? std::move(*answer) : Response{Response::Error{std::move(answer).error()}};
  co_return co_await write_reply(pipe, response, limits.reply_write);
}

// A body (whole or in pieces) written as one frame within `limit`.
template <class Body>
asio::awaitable<common::Status> write_frame_within(PipeSocket &pipe, Body body,
                                                   std::chrono::milliseconds limit) {
  common::IoDeadline deadline(co_await asio::this_coro::executor, pipe, limit);
  auto written = co_await protocol::write_pipe_frame(pipe, deadline, std::move(body));
  // Only a failed write is renamed to kReplyTimeout. One that succeeded stays ok even if the limit
  // ran out meanwhile, unlike a gated decode in read_request.
  if (!written && deadline.passed()) co_return common::fail(kReplyTimeout);
  co_return written;
}

asio::awaitable<common::Status> list_and_answer(PipeSocket &pipe, store::SharedStore store, std::string owner,
                                                const HandlerLimits &limits) {
  auto body = co_await list_reply(std::move(store), std::move(owner));
  if (!body) {
    // Named first: g++ 12 destroys a temporary inside a co_await twice.
    const Response failure = Response::Error{std::move(body).error()};
    co_return co_await write_reply(pipe, failure, limits.reply_write);
  }
  // The span only views `body->pieces`, so `body` has to stay in this frame until the write has
  // ended; that is why the write is awaited here.
  co_return co_await write_frame_within(pipe, std::span<const std::span<const std::uint8_t>>(body->pieces),
                                        limits.reply_write);
}

// The body is decoded behind the service's parse gate, when it has one. A
// request that has already arrived is read without any wait; a body decoded
// after the limit has passed (it waited behind large ones) counts as late.
asio::awaitable<common::Result<Request>> read_request(PipeSocket &pipe, ParseGate *gate,
                                                      std::chrono::milliseconds limit) {
  common::IoDeadline deadline(co_await asio::this_coro::executor, pipe, limit);
  auto body = co_await protocol::read_pipe_frame_body(pipe, deadline);
  // A read cut off by the limit reports kRequestTimeout; other failures keep their own error.
  if (!body) co_return common::fail(deadline.passed() ? kRequestTimeout : body.error());
  if (!gate) {
    auto request = protocol::decode_request_body(*body);
    // The body may carry the secrets of a StageImport or Approve, so it is wiped also when
    // decoding failed.
    common::wipe(*body);
    co_return request;
  }
  auto request = co_await gate->decode_request(*body);
  // With a limit of 10 s, a body read after 2 s and decoded after 11 s is refused, even if it
  // decoded well. A decoding error that late is replaced by the timeout too.
  if (deadline.over()) co_return common::fail(kRequestTimeout);
  co_return request;
}

}  // namespace

asio::awaitable<common::Status> write_reply(PipeSocket &pipe, const Response &response,
                                            std::chrono::milliseconds limit) {
  // Named first: g++ 12 destroys a temporary inside a co_await twice.
  auto body = protocol::encode_response_body(response);
  co_return co_await write_reply_body(pipe, std::move(body), limit);
}

asio::awaitable<common::Status> write_reply_body(PipeSocket &pipe, common::Result<common::SecretBuffer> body,
                                                 std::chrono::milliseconds limit) {
  // The Result is passed on unopened, so a failed encoding comes back from write_pipe_frame as
  // this call's error.
  co_return co_await write_frame_within(pipe, std::move(body), limit);
}

asio::awaitable<common::Status> handle_connection(PipeSocket pipe, store::SharedStore store,
                                                  std::shared_ptr<const PipeServerConfig> config,
                                                  windows::TokenIdentity caller, HandlerLimits limits) {
  // `limits` is held by value in this frame, which keeps the gate behind the raw pointer alive
  // during the read.
  auto read = co_await read_request(pipe, limits.parse_gate.get(), limits.request_read);
  // Nothing is written back for a request that was late or did not decode: the pipe closes when
  // this frame ends.
  if (!read) co_return std::move(read).take_error();
  Request request = std::move(*read);

  if (auto *connect = std::get_if<Request::Connect>(&request.value)) {
    // From here the job owns the socket, and `pipe` must not be used again. `limits` is only lent
    // to serve_connect, so this frame has to wait for it to end.
    ConnectRequest job{std::move(pipe), std::move(store), std::move(config), std::move(caller.sid),
                       std::move(*connect)};
    co_return co_await serve_connect(std::move(job), limits);
  }
  // BeginUpdate and List, like Connect above, must be picked out before the final dispatch: the
  // dispatcher has no handler for them and would answer kInvalidOperation.
  if (const auto *begin = std::get_if<Request::BeginUpdate>(&request.value))
    co_return co_await stage_and_answer(pipe, caller, *begin, staging_limits(limits));
  if (std::holds_alternative<Request::List>(request.value))
    co_return co_await list_and_answer(pipe, std::move(store), std::move(caller.sid), limits);
  co_return co_await dispatch_and_answer(pipe, std::move(store), caller, std::move(request), limits);
}

asio::awaitable<void> run_connection_task(PipeSocket pipe, store::SharedStore store,
                                          std::shared_ptr<const PipeServerConfig> config,
                                          windows::TokenIdentity caller, HandlerLimits limits) {
  (void)co_await handle_connection(std::move(pipe), std::move(store), std::move(config), std::move(caller),
                                   limits);
}

ConnectionHandler connection_task_handler(store::SharedStore store,
                                          std::shared_ptr<const PipeServerConfig> config,
                                          HandlerLimits limits) {
  return
      [store = std::move(store), config = std::move(config), limits](PipeSocket client, SlotCaller caller) {
        // The handler is called once per connection, so `store` and `config` are copied, not
        // moved. The coroutine takes its arguments by value and therefore does not depend on this
        // lambda once started.
        return run_connection_task(std::move(client), store, config, std::move(caller), limits);
      };
}

}  // namespace service
