#pragma once
// The SSH session over the pipe once the target is connected: the desktop's
// SSH server runs on the pipe and its channels are relayed to the target,
// until the session ends or the stored credentials change. The target is
// disconnected at the end in every case.
//
// Include only from the connection handler (pulls in Boost.Asio).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <memory>

#include "common/result.h"
#include "proxy/pipe_shared.h"
#include "proxy/target_session.h"
#include "service/pipe_server_config.h"
#include "service/store_access.h"

namespace service {

// Takes over the pipe and the target session; the same captured revision
// that guarded the connect now guards the session.
boost::asio::awaitable<common::Status> run_pipe_session(boost::asio::local::stream_protocol::socket pipe,
                                                        std::shared_ptr<const PipeServerConfig> config,
                                                        proxy::TargetSession target,
                                                        RevisionWatchInputs watch,
                                                        std::chrono::milliseconds revision_poll,
                                                        proxy::PipeSessionLimits limits);

}  // namespace service
