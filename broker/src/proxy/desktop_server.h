#pragma once
// The desktop-facing half of a pipe connection: one thread that alone drives
// the libssh server session on the pipe. It runs the key exchange, logs the
// desktop in with "none" (every other method is refused, each refusal held
// back by the rejection delay), asks the upstream half for a channel for
// every "session" channel the desktop opens, and relays each accepted pair.

#include <atomic>

#include "proxy/libssh_handles.h"
#include "proxy/pipe_shared.h"

namespace proxy {

enum class DesktopEnd { Normal, Error };

// Runs until the desktop's session ends (closed, failed, idle too long, too
// many refused logins) or `shared.stop`; on a stop the desktop gets a
// disconnect with `shared.stop_reason`. Channel objects are released before
// returning; the session itself stays with the caller. `key_exchanged` is
// set once the key exchange is done (until then the loop cannot see a stop).
DesktopEnd run_desktop_session(ssh_session session, PipeShared &shared, std::atomic<bool> &key_exchanged);

// The refusal the desktop sees after too many failed logins.
inline constexpr char kTooManyAttempts[] = "Too many authentication attempts";

}  // namespace proxy
