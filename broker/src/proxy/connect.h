#pragma once
// One upstream connection attempt for a Connect request: the connect steps
// (network connection, SSH handshake with the host-key check, login) race
// the credential revision watch and a one-byte read of the desktop's pipe;
// the first to finish decides, the others are abandoned at once.
//
// Include only where a coroutine awaits the attempt (pulls in Boost.Asio).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "common/result.h"
#include "platform/paths.h"
#include "protocol/records.h"
#include "proxy/target_session.h"

namespace proxy {

struct ConnectOutcome {
  struct Connected {
    TargetSession session;
  };
  struct CredentialsChanged {};
  // What the one-byte read of the pipe gave: the byte, or the read error
  // (the end of the stream is boost::asio::error::eof). Never replayed.
  struct ClientGone {
    std::optional<std::uint8_t> byte;
    boost::system::error_code error;
  };
  struct Failed {
    std::string text;
  };
  std::variant<Connected, CredentialsChanged, ClientGone, Failed> value;
};

struct ConnectLimits {
  // One budget for the network connection (with any proxy handshake) and
  // the SSH handshake.
  std::chrono::steady_clock::duration connect = std::chrono::seconds(20);
  // Counted from the end of the handshake.
  std::chrono::steady_clock::duration authenticate = std::chrono::seconds(30);
};

// Opens the network connection to the target within `limit` and hands over
// its socket, or fails with the network layer's own text.
using TargetConnector = std::function<boost::asio::awaitable<common::Result<platform::FileHandle>>(
    std::chrono::steady_clock::duration limit)>;

// The connection handler's entry: the connect steps reach the target's
// host and port directly or through the proxy of the request (`proxy` text,
// empty for none) with the network layer, under ConnectLimits::connect.
boost::asio::awaitable<ConnectOutcome> connect_target(
    const protocol::Profile &profile, protocol::Secrets secrets, std::string proxy,
    boost::asio::awaitable<void> revision_watch, boost::asio::awaitable<ConnectOutcome::ClientGone> pipe_read,
    ConnectLimits limits = {});

// The race itself, with the network step given by the caller. `revision_watch` completes when the stored
// credentials changed (or can no longer be read); `pipe_read` is the one-byte read of the pipe (see
// read_one_byte). The secrets are owned here and wiped when the race is over, whatever its outcome;
// everything a losing connect branch opened is closed before this returns.
boost::asio::awaitable<ConnectOutcome> connect_target_with(
    TargetConnector connector, const protocol::Profile &profile, protocol::Secrets secrets,
    boost::asio::awaitable<void> revision_watch, boost::asio::awaitable<ConnectOutcome::ClientGone> pipe_read,
    ConnectLimits limits = {});

inline constexpr char kNoHostKey[] = "无法获取目标主机指纹，请检查地址和网络";

// The review's host-key probe: connects within `limit`, runs a handshake
// that records and refuses every key, bounded by the same `limit` counted
// from the start, and answers the key the server presented (OpenSSH text).
// Fails with the network layer's text, or "无法获取目标主机指纹，请检查地址和网络"
// when no key was seen.
boost::asio::awaitable<common::Result<std::string>> probe_host_key_with(
    TargetConnector connector, std::chrono::steady_clock::duration limit = std::chrono::seconds(15));

// The probe toward a target through the network layer (the proxy text as
// in connect_target).
boost::asio::awaitable<common::Result<std::string>> probe_host_key(
    const protocol::Target &target, std::string proxy,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(15));

// The network layer's connection to host and port, as a TargetConnector.
TargetConnector network_connector(std::string host, std::uint16_t port, std::string proxy);

// Reads at most one byte from the desktop's pipe. An interrupted read is
// repeated by the stream itself; anything else (a byte, the end of the
// stream, an error) completes it.
template <class Stream>
boost::asio::awaitable<ConnectOutcome::ClientGone> read_one_byte(Stream &pipe) {
  std::uint8_t byte = 0;
  boost::system::error_code error;
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await pipe.async_read_some(boost::asio::buffer(&byte, 1), boost::asio::use_awaitable);
    } catch (const boost::system::system_error &e) {
      error = e.code();
    }
    if (n == 1) co_return ConnectOutcome::ClientGone{byte, {}};
    if (error) co_return ConnectOutcome::ClientGone{std::nullopt, error};
  }
}

}  // namespace proxy
