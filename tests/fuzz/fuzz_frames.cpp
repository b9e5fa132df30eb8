// Feeds arbitrary bytes to the frame readers of both directions: the header
// check, then both decoding passes of the body. A message that reads must
// write back to a body that reads to an equal message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/envelope.h"

namespace {

template <class Message>
void check_round_trip(const common::Result<Message> &message,
                      common::Result<common::SecretBuffer> (*encode)(const Message &),
                      common::Result<Message> (*decode)(std::span<const std::uint8_t>)) {
  if (!message) return;
  auto body = encode(*message);
  if (!body) return;  // larger than a frame once re-escaped
  auto again = decode(*body);
  if (!again || !(*again == *message)) __builtin_trap();
}

void decode_both(std::span<const std::uint8_t> body) {
  check_round_trip(protocol::decode_request_body(body), protocol::encode_request_body,
                   protocol::decode_request_body);
  check_round_trip(protocol::decode_response_body(body), protocol::encode_response_body,
                   protocol::decode_response_body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  if (input.size() >= protocol::FRAME_HEADER_BYTES) {
    auto length = protocol::body_length(input.first<protocol::FRAME_HEADER_BYTES>());
    auto rest = input.subspan(protocol::FRAME_HEADER_BYTES);
    if (length && rest.size() >= *length) decode_both(rest.first(*length));
  }
  decode_both(input);  // the same bytes taken as a body
  return 0;
}
