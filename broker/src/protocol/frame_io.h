#pragma once
// The four frame operations over any Boost.Asio byte stream (a pipe
// instance, a local socket, a test socket pair). Each only reads or only
// writes, never closes the stream and sets no time limit: callers wrap
// them. The body buffer is wiped over its whole capacity on every path,
// also when the caller's time limit or a cancellation abandons the
// operation midway (the buffer lives in the coroutine frame, whose
// destruction releases it through the wiping allocator).
//
// Include this only where frames are read or written: it pulls in Boost.Asio.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "common/secret.h"
#include "protocol/envelope.h"

namespace protocol {

namespace frame_detail {

// Writes every byte: a short write is followed by the rest, an interrupted
// one is repeated, a write that takes nothing is a failure.
template <class Stream>
boost::asio::awaitable<bool> write_all(Stream &stream, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    auto [error, written] = co_await stream.async_write_some(
        boost::asio::buffer(data, size), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error == boost::asio::error::interrupted) continue;
    if (error || written == 0) co_return false;
    data += written;
    size -= written;
  }
  co_return true;
}

// Fills the whole range, or fails at the end of the stream or on an error.
template <class Stream>
boost::asio::awaitable<bool> read_all(Stream &stream, std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    auto [error, got] = co_await stream.async_read_some(boost::asio::buffer(data, size),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error == boost::asio::error::interrupted) continue;
    if (error || got == 0) co_return false;
    data += got;
    size -= got;
  }
  co_return true;
}

template <class Stream>
boost::asio::awaitable<common::Status> write_frame(Stream &stream,
                                                   common::Result<common::SecretBuffer> body) {
  if (!body) co_return std::move(body).take_error();
  auto header = frame_header(static_cast<std::uint32_t>(body->size()));
  bool sent = co_await write_all(stream, header.data(), header.size());
  if (sent) sent = co_await write_all(stream, body->data(), body->size());
  common::wipe(*body);
  if (!sent) co_return common::fail(std::string(kDisconnectedText));
  co_return common::ok();
}

template <class Message, class Stream>
boost::asio::awaitable<common::Result<Message>> read_frame(
    Stream &stream, common::Result<Message> (*decode)(std::span<const std::uint8_t> body));

}  // namespace frame_detail

// The body of one frame, not yet decoded (for a reader that decodes it
// elsewhere, with decode_request_body or decode_response_body). The buffer
// wipes itself when released.
template <class Stream>
boost::asio::awaitable<common::Result<common::SecretBuffer>> read_frame_body(Stream &stream) {
  std::array<std::uint8_t, FRAME_HEADER_BYTES> header{};
  if (!co_await frame_detail::read_all(stream, header.data(), header.size()))
    co_return common::fail(std::string(kDisconnectedText));
  auto length = body_length(header);
  if (!length) co_return std::move(length).take_error();
  common::SecretBuffer body(*length);  // exactly N bytes, zero-filled
  if (!co_await frame_detail::read_all(stream, body.data(), body.size()))
    co_return common::fail(std::string(kIncompleteText));
  co_return body;
}

template <class Message, class Stream>
boost::asio::awaitable<common::Result<Message>> frame_detail::read_frame(
    Stream &stream, common::Result<Message> (*decode)(std::span<const std::uint8_t> body)) {
  auto body = co_await read_frame_body(stream);
  if (!body) co_return std::move(body).take_error();
  auto message = decode(*body);
  common::wipe(*body);
  co_return message;
}

template <class Stream>
boost::asio::awaitable<common::Status> write_request(Stream &stream, const Request &request) {
  co_return co_await frame_detail::write_frame(stream, encode_request_body(request));
}

template <class Stream>
boost::asio::awaitable<common::Status> write_response(Stream &stream, const Response &response) {
  co_return co_await frame_detail::write_frame(stream, encode_response_body(response));
}

template <class Stream>
boost::asio::awaitable<common::Result<Request>> read_request(Stream &stream) {
  co_return co_await frame_detail::read_frame<Request>(stream, decode_request_body);
}

template <class Stream>
boost::asio::awaitable<common::Result<Response>> read_response(Stream &stream) {
  co_return co_await frame_detail::read_frame<Response>(stream, decode_response_body);
}

}  // namespace protocol
