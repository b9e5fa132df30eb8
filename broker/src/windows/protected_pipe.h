#pragma once
// The service's pipe and the protection of the service process.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "platform/pipe.h"

namespace windows {

// The only pipe of the system.
inline constexpr std::string_view SERVICE_PIPE_NAME = "\\\\.\\pipe\\VarkoBroker-v1";

// A server instance of the service pipe, registered with a run time, that
// waits for its client.
class PipeServer {
 public:
  using Stream = boost::asio::local::stream_protocol::socket;
  using Acceptor = boost::asio::local::stream_protocol::acceptor;

  PipeServer(platform::PipeServerInstance instance, Acceptor acceptor)
      : instance_(std::move(instance)), acceptor_(std::move(acceptor)) {}

  // ConnectNamedPipe: the next client, as a connected instance.
  boost::asio::awaitable<common::Result<Stream>> connect();
  // For a caller that races the wait against something else.
  Acceptor &acceptor() { return acceptor_; }

 private:
  platform::PipeServerInstance instance_;
  Acceptor acceptor_;
};

// Creates a server instance of SERVICE_PIPE_NAME on the executor's run
// time. The first instance fails while any other server answers on the name.
common::Result<PipeServer> create_pipe_server(const boost::asio::any_io_executor &executor,
                                              bool first_instance);

// The same under an explicit system root.
common::Result<PipeServer> create_pipe_server_at(const boost::asio::any_io_executor &executor,
                                                 const std::filesystem::path &root, bool first_instance);

// The same for a server that already knows its own user SID: the service
// reads its identity once at start instead of at every instance.
common::Result<PipeServer> create_pipe_server_as(const boost::asio::any_io_executor &executor,
                                                 const std::filesystem::path &root, bool first_instance,
                                                 const std::string &own_sid);

// A further instance for a server that keeps waiting on the acceptor of
// its first one: every instance of the name in this process shares one
// listening socket, so no descriptor is made or registered for it, and the
// first one's descriptor, checked when it was made, holds for it.
common::Result<platform::PipeServerInstance> create_next_pipe_instance(const std::filesystem::path &root);

// The process id of the client of a connected instance; 0 when unknown.
pid_t pipe_client_process_id(PipeServer::Stream &stream);

// Keeps other processes of the service's own account from attaching to the
// service, reading its memory or having it dump core.
common::Status protect_service_process();

}  // namespace windows
