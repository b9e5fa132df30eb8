/*
 * Turns a host and port into TCP endpoints without blocking the calling coroutine. An address
 * literal is answered at once; a name is handed to a detached thread that runs the blocking
 * getaddrinfo and passes its result back through a one-slot channel. Both sides hold the shared
 * lookup state, whose mutex decides whether the result is delivered or dropped.
 */
#include "resolve.h"

#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace network {
namespace {

namespace asio = boost::asio;
using Endpoints = std::vector<asio::ip::tcp::endpoint>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Endpoints)>;

// Shared between the waiting coroutine and the lookup thread. The coroutine
// drops the channel when it stops waiting (done, cancelled or destroyed), so a
// late lookup never touches an executor that may be gone.
struct Lookup {
  std::mutex mutex;
  std::unique_ptr<Channel> channel;
};

Endpoints getaddrinfo_endpoints(const std::string &host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  Endpoints out;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return out;
  for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
    // An endpoint has room for at most an IPv6 socket address, so a longer one would overrun the
    // copy below.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_in6))
      continue;
    asio::ip::tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    out.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

asio::awaitable<Endpoints> resolve(std::string host, std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return Endpoints{asio::ip::tcp::endpoint(address, port)};

  auto lookup = std::make_shared<Lookup>();
  // Capacity one lets try_send store the result even when the lookup finishes before the coroutine
  // starts to receive.
  lookup->channel = std::make_unique<Channel>(co_await asio::this_coro::executor, 1);
  struct StopWaiting {
    std::shared_ptr<Lookup> lookup;
    ~StopWaiting() {
      std::lock_guard lock(lookup->mutex);
      lookup->channel.reset();
    }
  } stop_waiting{lookup};

  // The thread captures copies, because the coroutine frame with host and port may be destroyed
  // while getaddrinfo still runs.
  std::thread([lookup, host, port] {
    Endpoints endpoints = getaddrinfo_endpoints(host, port);
    // Locked only after the lookup, so StopWaiting does not have to wait for getaddrinfo to
    // return.
    std::lock_guard lock(lookup->mutex);
    if (lookup->channel) lookup->channel->try_send(boost::system::error_code(), std::move(endpoints));
  }).detach();

  auto [receive_error, endpoints] =
      co_await lookup->channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (receive_error) co_return Endpoints{};
  co_return std::move(endpoints);
}

}  // namespace network
