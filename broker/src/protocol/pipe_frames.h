#pragma once
// Frames on a connected pipe, each read and write tried first without
// waiting: a request that has already arrived is read, and a reply the pipe
// takes at once is written, with no wait, no timer and no hand-over to
// another thread. Only a step that would block waits for the pipe, and every
// such wait is bounded by the caller's deadline over the same socket
// (common::IoDeadline), which cancels the wait when the limit passes. The
// results and texts are those of frame_io.h; the body buffer is wiped the
// same way.
//
// Include only where the service reads requests or writes replies (pulls in
// Boost.Asio).

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/secret.h"
#include "platform/pipe.h"
#include "protocol/envelope.h"

namespace protocol {

namespace pipe_frames_detail {

// Waits until the pipe is ready, unless the deadline has passed; false when
// the wait did not end in readiness (the deadline cancelled it, the task was
// aborted, or the pipe failed).
template <class Socket, class Deadline>
boost::asio::awaitable<bool> wait_ready(Socket &pipe, Deadline &deadline, typename Socket::wait_type type) {
  if (!deadline.before_wait()) co_return false;
  auto [error] = co_await pipe.async_wait(type, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !error;
}

// Fills the whole range, or fails at the end of the stream, on an error or
// at the deadline.
template <class Socket, class Deadline>
boost::asio::awaitable<bool> read_all(Socket &pipe, Deadline &deadline, std::uint8_t *data,
                                      std::size_t size) {
  while (size > 0) {
    auto got = platform::read_pipe_now(pipe.native_handle(), std::as_writable_bytes(std::span(data, size)));
    if (got) {
      if (*got == 0) co_return false;
      data += *got;
      size -= *got;
    } else if (got.error() != platform::ERROR_IO_PENDING ||
               !co_await wait_ready(pipe, deadline, Socket::wait_read)) {
      co_return false;
    }
  }
  co_return true;
}

// Writes every byte of the pieces in order, each write taking as many of
// them as it can. The spans are used up as they go.
template <class Socket, class Deadline>
boost::asio::awaitable<bool> write_all(Socket &pipe, Deadline &deadline,
                                       std::span<std::span<const std::byte>> pieces) {
  for (;;) {
    while (!pieces.empty() && pieces.front().empty()) pieces = pieces.subspan(1);
    if (pieces.empty()) co_return true;
    auto sent = platform::write_pipe_now(pipe.native_handle(),
                                         pieces.first(std::min(pieces.size(), platform::kMostWritePieces)));
    if (sent) {
      for (std::size_t taken = *sent; taken != 0;) {
        const std::size_t from_front = std::min(taken, pieces.front().size());
        pieces.front() = pieces.front().subspan(from_front);
        taken -= from_front;
        if (pieces.front().empty()) pieces = pieces.subspan(1);
      }
    } else if (sent.error() != platform::ERROR_IO_PENDING ||
               !co_await wait_ready(pipe, deadline, Socket::wait_write)) {
      co_return false;
    }
  }
}

}  // namespace pipe_frames_detail

// read_frame_body of frame_io.h, each read tried before any wait.
template <class Socket, class Deadline>
boost::asio::awaitable<common::Result<common::SecretBuffer>> read_pipe_frame_body(Socket &pipe,
                                                                                  Deadline &deadline) {
  std::array<std::uint8_t, FRAME_HEADER_BYTES> header{};
  if (!co_await pipe_frames_detail::read_all(pipe, deadline, header.data(), header.size()))
    co_return common::fail(std::string(kDisconnectedText));
  auto length = body_length(header);
  if (!length) co_return std::move(length).take_error();
  common::SecretBuffer body(*length);  // exactly N bytes, zero-filled
  if (!co_await pipe_frames_detail::read_all(pipe, deadline, body.data(), body.size()))
    co_return common::fail(std::string(kIncompleteText));
  co_return body;
}

// The frame write of frame_io.h for a body encoded beforehand: header and
// body go out in one write when the pipe takes them at once.
template <class Socket, class Deadline>
boost::asio::awaitable<common::Status> write_pipe_frame(Socket &pipe, Deadline &deadline,
                                                        common::Result<common::SecretBuffer> body) {
  if (!body) co_return std::move(body).take_error();
  const auto header = frame_header(static_cast<std::uint32_t>(body->size()));
  std::array<std::span<const std::byte>, 2> pieces{std::as_bytes(std::span(header)),
                                                   std::as_bytes(std::span(body->data(), body->size()))};
  const bool sent = co_await pipe_frames_detail::write_all(pipe, deadline, std::span(pieces));
  common::wipe(*body);
  if (!sent) co_return common::fail(std::string(kDisconnectedText));
  co_return common::ok();
}

// The same for a body made of pieces (a long list, written in blocks as its
// rows were opened): sent one after the other as one frame, without first
// being copied into one buffer. Wiping them is the owner's.
template <class Socket, class Deadline>
boost::asio::awaitable<common::Status> write_pipe_frame(Socket &pipe, Deadline &deadline,
                                                        std::span<const std::span<const std::uint8_t>> body) {
  std::size_t size = 0;
  for (const auto &piece : body) size += piece.size();
  const auto header = frame_header(static_cast<std::uint32_t>(size));
  std::vector<std::span<const std::byte>> pieces;
  pieces.reserve(body.size() + 1);
  pieces.push_back(std::as_bytes(std::span(header)));
  for (const auto &piece : body) pieces.push_back(std::as_bytes(piece));
  if (!co_await pipe_frames_detail::write_all(pipe, deadline, std::span(pieces)))
    co_return common::fail(std::string(kDisconnectedText));
  co_return common::ok();
}

}  // namespace protocol
