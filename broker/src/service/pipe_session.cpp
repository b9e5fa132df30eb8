/*
 * Turns a connected pipe socket into a plain blocking descriptor, pairs it with a revision watch
 * and passes both, with the target, to the SSH relay, whose result it returns.
 */
#include "service/pipe_session.h"

#include "platform/memory.h"
#include "proxy/serve_pipe.h"

namespace service {

namespace asio = boost::asio;

asio::awaitable<common::Status> run_pipe_session(asio::local::stream_protocol::socket pipe,
                                                 std::shared_ptr<const PipeServerConfig> config,
                                                 proxy::TargetSession target, RevisionWatchInputs watch,
                                                 std::chrono::milliseconds revision_poll,
                                                 proxy::PipeSessionLimits limits) {
  // The SSH server session does its own I/O on the descriptor from here on.
  boost::system::error_code ignored;
  pipe.native_non_blocking(false, ignored);
  platform::FileHandle descriptor(pipe.release());
  // The call only creates the coroutine: an Asio awaitable starts suspended.
  auto revision_changed = watch_credential_revision(std::move(watch), revision_poll);
  // The by-value `config` lives in this coroutine's frame, which keeps the host key behind the raw
  // pointer valid until the session ends.
  auto ended = co_await proxy::serve_pipe_session(std::move(descriptor), config->host_key.get(),
                                                  std::move(target), std::move(revision_changed), limits);
  platform::release_free_memory();
  co_return ended;
}

}  // namespace service
