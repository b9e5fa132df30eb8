#pragma once
// One pipe connection of the service: read one request within its time
// limit and answer it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <memory>

#include "service/pipe_server_config.h"
#include "store/shared_store.h"

namespace service {

struct ConnectionLimits {
  std::chrono::milliseconds request_read = std::chrono::seconds(10);
};

// Never fails outward: whatever goes wrong ends this connection only. A
// request that is not read in time or does not decode gets no reply.
boost::asio::awaitable<void> run_connection_task(boost::asio::local::stream_protocol::socket pipe,
                                                 store::SharedStore store,
                                                 std::shared_ptr<const PipeServerConfig> config,
                                                 ConnectionLimits limits = {});

}  // namespace service
