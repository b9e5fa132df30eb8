#pragma once
// The frame of every pipe message (4-byte big-endian length, then the
// compact JSON of an Envelope) and the synchronous encoding and decoding of
// a frame body. The asynchronous frame operations (protocol/frame_io.h) and
// the fuzz target share this code; it has no I/O of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace protocol {

inline constexpr std::uint32_t PROTOCOL_VERSION = 2;
inline constexpr std::uint32_t MAX_MESSAGE_BYTES = 0x200000;
inline constexpr std::size_t FRAME_HEADER_BYTES = 4;

// The failure texts of the frame operations. The detail of a JSON or I/O
// failure is never shown: every failure is one of these.
inline constexpr std::string_view kEncodeFailedText = "无法编码服务请求";
inline constexpr std::string_view kMessageTooLargeText = "服务消息过大";
inline constexpr std::string_view kDisconnectedText = "服务连接已断开";
inline constexpr std::string_view kBadLengthText = "服务消息长度无效";
inline constexpr std::string_view kIncompleteText = "服务消息不完整";
inline constexpr std::string_view kMalformedText = "服务消息格式无效";
inline constexpr std::string_view kVersionMismatchText = "Varko 与凭据服务版本不兼容，请修复安装";

// The wrapper of every message: {"version":2,"body":...}.
struct Envelope {
  static void serialize_request(Writer &out, const Request &request);
  static void serialize_response(Writer &out, const Response &response);
  // Whole JSON texts; the reason of a failure is internal only.
  static common::Result<Request> deserialize_request(std::string_view text);
  static common::Result<Response> deserialize_response(std::string_view text);
  // The same from an already parsed message.
  static common::Result<Request> request_from(const Value &message);
  static common::Result<Response> response_from(const Value &message);
};

// The first look at a received message: only its version, so that a
// version mismatch is told apart from a body that does not read.
struct VersionOnly {
  std::uint32_t version = 0;

  static common::Result<VersionOnly> deserialize(std::string_view text);
  static common::Result<VersionOnly> from(const Value &message);
};

// The frame body of a message (an Envelope of it), in a buffer that is
// wiped when released. Fails with the too-large text beyond MAX_MESSAGE_BYTES.
common::Result<common::SecretBuffer> encode_request_body(const Request &request);
common::Result<common::SecretBuffer> encode_response_body(const Response &response);

std::array<std::uint8_t, FRAME_HEADER_BYTES> frame_header(std::uint32_t body_bytes);
// The body length a header announces, or the bad-length text for 0 and for
// more than MAX_MESSAGE_BYTES.
common::Result<std::uint32_t> body_length(std::span<const std::uint8_t, FRAME_HEADER_BYTES> header);

// Both passes over a received body, failing with the malformed or the
// version text.
common::Result<Request> decode_request_body(std::span<const std::uint8_t> body);
common::Result<Response> decode_response_body(std::span<const std::uint8_t> body);

}  // namespace protocol
