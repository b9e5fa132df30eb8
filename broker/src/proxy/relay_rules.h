#pragma once
// Which of the desktop's channel requests go to the target. The rest are
// refused by the desktop-facing session itself, so that no X11 or agent
// forwarding and no subsystem but SFTP reach the real server.

#include <string_view>

#include "proxy/relay_queue.h"

namespace proxy {

// Only exactly "sftp": a name differing in case or by a trailing blank is refused.
inline bool relayed_subsystem(std::string_view name) { return name == "sftp"; }

inline bool relayed_upstream(const RelayEvent &event) {
  switch (event.kind) {
    case RelayEvent::Kind::Subsystem:
      return relayed_subsystem(event.text);
    case RelayEvent::Kind::X11Request:
      return false;
    default:
      return true;
  }
}

// Which relayed requests the upstream half answers: each of them gets a
// success or failure back from the server, in the order they were sent,
// whether or not the desktop asked for a reply (libssh always asks). The
// rest (a terminal resize, a signal) are only passed on.
inline bool answered_upstream(RelayEvent::Kind kind) {
  switch (kind) {
    case RelayEvent::Kind::PtyRequest:
    case RelayEvent::Kind::Shell:
    case RelayEvent::Kind::Exec:
    case RelayEvent::Kind::Subsystem:
    case RelayEvent::Kind::Env:
      return true;
    default:
      return false;
  }
}

}  // namespace proxy
