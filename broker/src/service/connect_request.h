#pragma once
// The Connect request: the caller's stored session is connected upstream
// while the pipe and the stored revision are watched, the desktop is told
// it is connected, and the pipe then carries SSH.
//
// Include only from the connection handler and its tests (pulls in
// Boost.Asio).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>
#include <string>

#include "common/result.h"
#include "protocol/request.h"
#include "service/pipe_server_config.h"
#include "store/shared_store.h"

namespace service {

struct HandlerLimits;

struct ConnectRequest {
  boost::asio::local::stream_protocol::socket pipe;
  store::SharedStore store;
  std::shared_ptr<const PipeServerConfig> config;
  std::string owner;  // the caller's SID text: only its own sessions are reachable
  protocol::Request::Connect request;
};

boost::asio::awaitable<common::Status> serve_connect(ConnectRequest job, const HandlerLimits &limits);

}  // namespace service
