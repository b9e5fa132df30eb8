#include "service/pipe_session.h"

namespace service {

namespace asio = boost::asio;

// The desktop-facing SSH server and its channel relay are not part of this
// build yet: the session cannot start, so the target is let go at once and
// the pipe closes.
asio::awaitable<common::Status> run_pipe_session(asio::local::stream_protocol::socket pipe,
                                                 std::shared_ptr<const PipeServerConfig> config,
                                                 proxy::TargetSession target, RevisionWatchInputs watch,
                                                 std::chrono::milliseconds revision_poll) {
  (void)config;
  (void)watch;
  (void)revision_poll;
  target.disconnect(kTargetDisconnectReason);
  boost::system::error_code ignored;
  pipe.close(ignored);
  co_return common::fail(kPipeSessionStartFailed);
}

}  // namespace service
