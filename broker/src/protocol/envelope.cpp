#include "protocol/envelope.h"

#include <string>

namespace protocol {

using common::fail;

namespace {

constexpr std::array<FieldSpec, 1> kVersionOnlyFields{{{"version"}}};
constexpr std::array<FieldSpec, 2> kEnvelopeFields{{{"version"}, {"body"}}};

// The envelope's own fields; the body is read by `read_body`.
template <class Body, class ReadBody>
common::Result<Body> envelope_from(const Value &message, ReadBody read_body) {
  auto slots = fields_of(message, kEnvelopeFields, OtherKeys::Refuse, "Envelope");
  if (!slots) return std::move(slots).take_error();
  VARKO_TRY(read_u32(*(*slots)[0]));
  return read_body(*(*slots)[1]);
}

template <class Message, class Serialize>
common::Result<common::SecretBuffer> encode_body(const Message &message, Serialize serialize) {
  common::SecretBuffer body;
  body.reserve(128);
  Writer writer(body);
  serialize(writer, message);
  if (body.size() > MAX_MESSAGE_BYTES) return fail(std::string(kMessageTooLargeText));
  return body;
}

template <class Body>
common::Result<Body> decode_body(std::span<const std::uint8_t> bytes,
                                 common::Result<Body> (*from)(const Value &message)) {
  std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  // Parsed once; both passes read the same tree.
  auto message = common::json::parse(text);
  if (!message) return fail(std::string(kMalformedText));
  auto version = VersionOnly::from(*message);
  if (!version) return fail(std::string(kMalformedText));
  if (version->version != PROTOCOL_VERSION) return fail(std::string(kVersionMismatchText));
  auto body = from(*message);
  if (!body) return fail(std::string(kMalformedText));
  return body;
}

void write_envelope_start(Writer &out) {
  out.begin_object();
  out.key("version").unsigned_integer(PROTOCOL_VERSION);
  out.key("body");
}

}  // namespace

void Envelope::serialize_request(Writer &out, const Request &request) {
  write_envelope_start(out);
  request.serialize(out);
  out.end_object();
}

void Envelope::serialize_response(Writer &out, const Response &response) {
  write_envelope_start(out);
  response.serialize(out);
  out.end_object();
}

common::Result<Request> Envelope::request_from(const Value &message) {
  return envelope_from<Request>(message, Request::deserialize);
}

common::Result<Response> Envelope::response_from(const Value &message) {
  return envelope_from<Response>(message, Response::deserialize);
}

common::Result<Request> Envelope::deserialize_request(std::string_view text) {
  auto message = common::json::parse(text);
  if (!message) return std::move(message).take_error();
  return request_from(*message);
}

common::Result<Response> Envelope::deserialize_response(std::string_view text) {
  auto message = common::json::parse(text);
  if (!message) return std::move(message).take_error();
  return response_from(*message);
}

common::Result<VersionOnly> VersionOnly::from(const Value &message) {
  auto slots = fields_of(message, kVersionOnlyFields, OtherKeys::Skip, "VersionOnly");
  if (!slots) return std::move(slots).take_error();
  VersionOnly view;
  VARKO_READ_INTO(view.version, read_u32(*(*slots)[0]));
  return view;
}

common::Result<VersionOnly> VersionOnly::deserialize(std::string_view text) {
  auto message = common::json::parse(text);
  if (!message) return std::move(message).take_error();
  return from(*message);
}

common::Result<common::SecretBuffer> encode_request_body(const Request &request) {
  return encode_body(request, Envelope::serialize_request);
}

common::Result<common::SecretBuffer> encode_response_body(const Response &response) {
  return encode_body(response, Envelope::serialize_response);
}

std::array<std::uint8_t, FRAME_HEADER_BYTES> frame_header(std::uint32_t body_bytes) {
  return {static_cast<std::uint8_t>(body_bytes >> 24), static_cast<std::uint8_t>(body_bytes >> 16),
          static_cast<std::uint8_t>(body_bytes >> 8), static_cast<std::uint8_t>(body_bytes)};
}

common::Result<std::uint32_t> body_length(std::span<const std::uint8_t, FRAME_HEADER_BYTES> header) {
  std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                    (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n == 0 || n > MAX_MESSAGE_BYTES) return fail(std::string(kBadLengthText));
  return n;
}

common::Result<Request> decode_request_body(std::span<const std::uint8_t> body) {
  return decode_body<Request>(body, Envelope::request_from);
}

common::Result<Response> decode_response_body(std::span<const std::uint8_t> body) {
  return decode_body<Response>(body, Envelope::response_from);
}

}  // namespace protocol
