#pragma once
// Opening "session" channels on the upstream session.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "common/result.h"
#include "proxy/libssh_handles.h"
#include "proxy/target_session.h"

namespace proxy {

// Opens one "session" channel and waits for the server's answer. Fails with
// libssh's own error text (the server's refusal, or the end of the session);
// the caller holds the session (see TargetSession) and bounds the wait
// (e.g. common::with_deadline): the wait is cancellable and a cancelled open
// leaves nothing behind.
boost::asio::awaitable<common::Result<ChannelHandle>> open_target_session_channel(TargetSession &session);

}  // namespace proxy
