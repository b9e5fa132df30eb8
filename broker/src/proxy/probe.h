#pragma once
// The host-key probe of a review: one connection to the target's SSH
// server, only long enough to see the key it presents now.
//
// Include only where a coroutine awaits it (pulls in Boost.Asio).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "common/result.h"
#include "protocol/records.h"

namespace proxy {

// The presented key as OpenSSH text ("<algorithm> <base64>"), reached the
// way a connect would reach the target. One deadline covers the network
// connection (which also has `limit` of its own, started a moment later)
// and the handshake; the handshake's own outcome does not matter, only
// whether a key was seen before the deadline.
boost::asio::awaitable<common::Result<std::string>> probe_host_key(
    const protocol::Target &target, std::string proxy_text,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(15));

}  // namespace proxy
