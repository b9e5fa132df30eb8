#pragma once
// The SSH client handshake toward a target over an already connected socket:
// identification exchange and key exchange with the host-key check, until
// the session is encrypted. Nothing of the user authentication is sent here.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/paths.h"
#include "proxy/host_key.h"
#include "proxy/target_config.h"
#include "proxy/target_session.h"

namespace proxy {

inline constexpr char kServerTimeout[] = "服务器连接超时";

// The socket is closed on every path that does not return a session. Fails with "服务器连接超时" when the
// deadline passes first, or with the host-key verdict (see host_key_verdict) for any other failure.
boost::asio::awaitable<common::Result<TargetSession>> handshake_target(
    platform::FileHandle socket, std::shared_ptr<const TargetClientConfig> config,
    TargetClientHandler handler, std::chrono::steady_clock::time_point deadline);

// Runs a handshake that refuses every key, only to learn the server's key:
// the OpenSSH text of the key the server presented before the deadline, or
// nothing.
boost::asio::awaitable<std::optional<std::string>> probe_host_key_on(
    platform::FileHandle socket, std::chrono::steady_clock::time_point deadline);

}  // namespace proxy
