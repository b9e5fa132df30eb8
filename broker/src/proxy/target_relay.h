#pragma once
// The upstream half of a pipe connection: one thread that alone drives the
// authenticated TargetSession. It opens upstream "session" channels when the
// desktop half asks, and for every relayed pair acts on the events the
// desktop sent and hands over what the target sent (see relay_rules.h for
// what passes).

#include "proxy/pipe_shared.h"
#include "proxy/target_session.h"

namespace proxy {

// Runs until `shared.stop`; then releases every channel and disconnects the
// target with "客户端已断开". When the target goes away earlier, every pair
// is closed toward the desktop, later opens are refused, and the thread
// waits for the stop.
void run_target_relay(TargetSession &session, PipeShared &shared);

inline constexpr char kTargetDisconnectText[] = "客户端已断开";

}  // namespace proxy
