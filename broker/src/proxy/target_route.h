#pragma once
// The way to a target's SSH port, directly or through the request's proxy:
// a connected descriptor for the SSH library, or the network layer's own
// error text. Both the connect of a session and the host-key probe of a
// review go this one way, so they accept and refuse the same targets and
// proxies.

#include <chrono>
#include <cstdint>
#include <string>

#include "proxy/connect.h"

namespace proxy {

// A connector for the connect race and the probe, which give the limit.
// The proxy text is checked first, then the target, before anything
// touches the network.
TargetConnector target_route_connector(std::string host, std::uint16_t port, std::string proxy_text);

}  // namespace proxy
