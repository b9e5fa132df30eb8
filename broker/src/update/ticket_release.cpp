/*
 * Sends one release request over the service pipe and turns the single answer into a status. The
 * outer call checks the ticket and connects; the exchange then writes, reads and maps the answer,
 * and it can also run alone on a pipe that is already connected.
 */
#include "update/ticket_release.h"

#include "common/uuid.h"
#include "protocol/frame_io.h"
#include "service/dispatcher.h"
#include "windows/pipe_client.h"

namespace update {

namespace asio = boost::asio;
using protocol::Request;
using protocol::Response;

asio::awaitable<common::Status> exchange_ticket_release(asio::local::stream_protocol::socket &pipe,
                                                        std::string ticket) {
  const Request request{Request::ReleaseUpdate{ticket}};
  auto written = co_await protocol::write_request(pipe, request);
  if (!written) co_return written;
  auto answer = co_await protocol::read_response(pipe);
  if (!answer) co_return std::move(answer).take_error();
  if (std::holds_alternative<Response::Complete>(answer->value)) co_return common::ok();
  if (auto *error = std::get_if<Response::Error>(&answer->value))
    co_return common::fail(std::move(error->message));
  // A well-formed answer of another kind is a failure too, so success always means the service
  // answered Complete.
  co_return common::fail(kReleaseAnswerInvalid);
}

asio::awaitable<common::Status> request_ticket_release(std::string ticket) {
  // Checked before connecting, so a malformed ticket never reaches the service.
  if (!common::is_uuid(ticket)) co_return common::fail(service::kUpdateRequestInvalid);
  auto pipe = co_await windows::connect_service_pipe();
  if (!pipe) co_return std::move(pipe).take_error();
  // The pipe closes when it goes out of scope, on every path.
  co_return co_await exchange_ticket_release(*pipe, ticket);
}

}  // namespace update
