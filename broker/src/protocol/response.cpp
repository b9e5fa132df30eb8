/*
 * Converts the service's answer to and from a flat JSON object whose "status" member names the
 * variant alternative. The name table is shared by both directions, and the type of the
 * alternative selects a write_fields or read_fields overload, so the table must keep the variant's
 * order. Readers fill the value they are given and return it as a Response, or pass on the first
 * error.
 */
#include "protocol/response.h"

#include <array>

namespace protocol {

using common::fail;

namespace {

// Sized by the variant and indexed by it: a Staged response has index 2 and is written with
// "staged". An alternative added to the variant needs its name at the same position.
constexpr std::array<std::string_view, std::variant_size_v<Response::Variant>> kStatuses{
    "ready", "profiles", "staged", "review", "batchReview", "complete", "connected", "error"};

// Works for element types with a serialize(Writer &) member, here Profile and protocol::Review.
// The caller writes the key first; an empty vector gives [].
template <class T>
void write_list(Writer &out, const std::vector<T> &list) {
  out.begin_array();
  for (const T &element : list) element.serialize(out);
  out.end_array();
}

void write_fields(Writer &out, const responses::Ready &r) { out.key("version").unsigned_integer(r.version); }
void write_fields(Writer &out, const responses::Profiles &r) {
  out.key("profiles");
  write_list(out, r.profiles);
}
void write_fields(Writer &out, const responses::Staged &r) { out.key("ticket").string(r.ticket); }
void write_fields(Writer &out, const responses::Review &r) {
  out.key("review");
  // The pointer is followed without a test. Both converting constructors and copies allocate a
  // review, but a moved-from responses::Review holds null and must not be written.
  r.review->serialize(out);
}
void write_fields(Writer &out, const responses::BatchReview &r) {
  out.key("reviews");
  write_list(out, r.reviews);
}
void write_fields(Writer &, const responses::Complete &) {}
void write_fields(Writer &, const responses::Connected &) {}
void write_fields(Writer &out, const responses::Error &r) { out.key("message").string(r.message); }

template <std::size_t N>
using Specs = std::array<FieldSpec, N>;

// Only the alternative's own field is required. With Skip, a member such as an added "build" next
// to "version" is ignored instead of failing the read.
common::Result<Response> read_fields(responses::Ready r, const FieldSource &f) {
  auto s = fields_of(f, Specs<1>{{{"version"}}}, OtherKeys::Skip, "Response::Ready");
  if (!s) return std::move(s).take_error();
  VARKO_READ_INTO(r.version, read_u32(*(*s)[0]));
  return Response(std::move(r));
}
common::Result<Response> read_fields(responses::Profiles r, const FieldSource &f) {
  auto s = fields_of(f, Specs<1>{{{"profiles"}}}, OtherKeys::Skip, "Response::Profiles");
  if (!s) return std::move(s).take_error();
  // Skip covers the response object alone. Profile's reader applies its own rules to the elements,
  // down to the target, where unknown keys are refused.
  VARKO_READ_INTO(r.profiles, read_list<Profile>(*(*s)[0], Profile::deserialize_from_content));
  return Response(std::move(r));
}
common::Result<Response> read_fields(responses::Staged r, const FieldSource &f) {
  auto s = fields_of(f, Specs<1>{{{"ticket"}}}, OtherKeys::Skip, "Response::Staged");
  if (!s) return std::move(s).take_error();
  VARKO_READ_INTO(r.ticket, read_text(*(*s)[0]));
  return Response(std::move(r));
}
common::Result<Response> read_fields(responses::Review r, const FieldSource &f) {
  auto s = fields_of(f, Specs<1>{{{"review"}}}, OtherKeys::Skip, "Response::Review");
  if (!s) return std::move(s).take_error();
  // Reads into the review that the default constructor of r has already allocated, so the pointer
  // is valid here and no second allocation is made for it.
  VARKO_READ_INTO(*r.review, protocol::Review::deserialize_from_content(*(*s)[0]));
  return Response(std::move(r));
}
common::Result<Response> read_fields(responses::BatchReview r, const FieldSource &f) {
  auto s = fields_of(f, Specs<1>{{{"reviews"}}}, OtherKeys::Skip, "Response::BatchReview");
  if (!s) return std::move(s).take_error();
  // protocol::Review is the full record, while responses::Review is the wrapper that owns one. The
  // batch stores the records directly in its vector.
  VARKO_READ_INTO(r.reviews,
                  read_list<protocol::Review>(*(*s)[0], protocol::Review::deserialize_from_content));
  return Response(std::move(r));
}
// Nothing to fill, so the empty struct goes back as received once fields_of has accepted the
// source. Connected works the same way.
common::Result<Response> read_fields(responses::Complete r, const FieldSource &f) {
  VARKO_TRY(fields_of(f, Specs<0>{}, OtherKeys::Skip, "Response::Complete"));
  return Response(r);
}
common::Result<Response> read_fields(responses::Connected r, const FieldSource &f) {
  VARKO_TRY(fields_of(f, Specs<0>{}, OtherKeys::Skip, "Response::Connected"));
  return Response(r);
}
common::Result<Response> read_fields(responses::Error r, const FieldSource &f) {
  auto s = fields_of(f, Specs<1>{{{"message"}}}, OtherKeys::Skip, "Response::Error");
  if (!s) return std::move(s).take_error();
  VARKO_READ_INTO(r.message, read_text(*(*s)[0]));
  return Response(std::move(r));
}

}  // namespace

std::string_view Response::status() const { return kStatuses[value.index()]; }

void Response::serialize(Writer &out) const {
  out.begin_object();
  out.key("status").string(status());
  // Runs after the status has been written, so the tag comes first in the object. Complete and
  // Connected add nothing, which gives {"status":"complete"} for the former.
  std::visit([&](const auto &r) { write_fields(out, r); }, value);
  out.end_object();
}

common::Result<Response> Response::deserialize(const Value &value) {
  // The table turns the tag into an alternative, and the lambda's overloaded call then picks the
  // reader by that alternative's type.
  return read_named_alternative<Response>(
      value, "status", kStatuses,
      [](auto alternative, const FieldSource &fields) { return read_fields(alternative, fields); });
}

}  // namespace protocol
