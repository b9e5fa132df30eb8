#pragma once
// A connected pair of local stream sockets and a way to run coroutines on
// them to completion, for the frame tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

namespace protocol::testing {

using Socket = boost::asio::local::stream_protocol::socket;

struct SocketPair {
  boost::asio::io_context context;
  Socket client{context};
  Socket service{context};

  SocketPair() { boost::asio::local::connect_pair(client, service); }

  // Starts `task` and returns a slot that holds its result once run() ends.
  template <class T>
  std::shared_ptr<std::optional<T>> spawn(boost::asio::awaitable<T> task) {
    auto slot = std::make_shared<std::optional<T>>();
    auto store = [](boost::asio::awaitable<T> task,
                    std::shared_ptr<std::optional<T>> slot) -> boost::asio::awaitable<void> {
      slot->emplace(co_await std::move(task));
    };
    boost::asio::co_spawn(context, store(std::move(task), slot), [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    });
    return slot;
  }

  // Runs one task alone until it is done.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto slot = spawn(std::move(task));
    run_all();
    return std::move(**slot);
  }

  void run_all() {
    context.restart();
    context.run();
  }

  // Raw bytes from one side, as a misbehaving peer would send them.
  static void send_raw(Socket &from, std::string_view bytes) {
    boost::asio::write(from, boost::asio::buffer(bytes.data(), bytes.size()));
  }

  static std::vector<std::uint8_t> drain(Socket &from) {
    std::vector<std::uint8_t> bytes(from.available());
    if (!bytes.empty()) boost::asio::read(from, boost::asio::buffer(bytes));
    return bytes;
  }
};

inline std::string header_of(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

inline std::string framed(std::string_view body) {
  return header_of(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

}  // namespace protocol::testing
