// Frames as the service reads them from a desktop's pipe connection: the
// input is the byte stream the desktop sends, written to a real socket pair
// in pieces (of sizes the input's first two bytes choose, each followed by a
// pause) and read back frame by frame with the service's pipe reader, each
// body decoded as a request. Every frame the reader gives back must be the
// frame the stream holds at that place, and where it fails the stream must
// end there too (early, with a bad length, or in the middle of a body).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/io_deadline.h"
#include "fuzz/pieces.h"
#include "protocol/envelope.h"
#include "protocol/pipe_frames.h"

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// What the reader must give for the frame at `at`: its body, or the error.
common::Result<std::span<const std::uint8_t>> expected_frame(std::span<const std::uint8_t> stream,
                                                             std::size_t &at) {
  if (stream.size() - at < protocol::FRAME_HEADER_BYTES)
    return common::fail(std::string(protocol::kDisconnectedText));
  auto length = protocol::body_length(stream.subspan(at).first<protocol::FRAME_HEADER_BYTES>());
  if (!length) return std::move(length).take_error();
  at += protocol::FRAME_HEADER_BYTES;
  if (stream.size() - at < *length) return common::fail(std::string(protocol::kIncompleteText));
  auto body = stream.subspan(at, *length);
  at += *length;
  return body;
}

asio::awaitable<void> read_frames(Socket &service, std::span<const std::uint8_t> stream) {
  std::size_t at = 0;
  for (;;) {
    common::IoDeadline deadline(co_await asio::this_coro::executor, service, std::chrono::minutes(5));
    auto body = co_await protocol::read_pipe_frame_body(service, deadline);
    auto expected = expected_frame(stream, at);
    if (body.has_value() != expected.has_value()) __builtin_trap();
    if (!body) {
      if (body.error() != expected.error()) __builtin_trap();
      break;
    }
    if (!std::equal(body->begin(), body->end(), expected->begin(), expected->end())) __builtin_trap();
    (void)protocol::decode_request_body(*body);
  }
  boost::system::error_code ignored;
  service.close(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned seed = data[0], largest = 1u + data[1];
  const std::span<const std::uint8_t> stream(data + 2, size - 2);
  asio::io_context io;
  Socket service(io), desktop(io);
  asio::local::connect_pair(service, desktop);
  asio::co_spawn(io, read_frames(service, stream), asio::detached);
  asio::co_spawn(io, fuzz::send_in_pieces(desktop, stream, seed, largest), asio::detached);
  io.run();
  return 0;
}
