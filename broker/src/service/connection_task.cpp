#include "service/connection_task.h"

#include <variant>

#include "common/not_available.h"
#include "common/race.h"
#include "protocol/frame_io.h"

namespace service {

namespace asio = boost::asio;

asio::awaitable<void> run_connection_task(asio::local::stream_protocol::socket pipe, store::SharedStore,
                                          std::shared_ptr<const PipeServerConfig>, ConnectionLimits limits) {
  auto request = co_await common::with_deadline(protocol::read_request(pipe), limits.request_read);
  if (!request || !request->has_value()) co_return;

  // Until the request handlers are wired in, this build tells the desktop
  // that it runs and answers every other request with one clear text.
  protocol::Response response;
  if (std::holds_alternative<protocol::requests::Status>((*request)->value)) {
    response = protocol::Response::Ready{protocol::PROTOCOL_VERSION};
  } else {
    response = protocol::Response::Error{common::kNotInThisBuild};
  }
  (void)co_await protocol::write_response(pipe, response);
}

}  // namespace service
