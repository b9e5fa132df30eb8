/*
 * Converts a client's request to and from a flat JSON object whose "operation" member names the
 * variant alternative. Writing takes the name from a table by variant index, then std::visit picks
 * the write_fields overload for the held type. Reading finds the alternative from the same table
 * and hands a value of its type to the matching read_fields overload, which fills it and wraps it
 * in a Request. A new operation needs a name at the right position, a variant alternative and one
 * overload of each kind.
 */
#include "protocol/request.h"

#include <array>

namespace protocol {

using common::fail;

namespace {

// Position is the variant index, so the names follow Request::Variant: Approve is alternative 8
// and "approve" is element 8. The size comes from the variant, so a surplus name does not compile,
// but a forgotten one leaves an empty string at the end.
constexpr std::array<std::string_view, std::variant_size_v<Request::Variant>> kOperations{
    "status", "beginUpdate", "releaseUpdate", "list",   "connect",     "stage",
    "batch",  "review",      "approve",       "cancel", "stageImport", "cleanupComplete"};

// Status and List have no fields, yet need an overload because std::visit must compile for all
// alternatives. Their object holds the operation alone, as in {"operation":"list"}.
void write_fields(Writer &, const requests::Status &) {}
void write_fields(Writer &, const requests::List &) {}
// Only the size and signature go into the JSON; the package bytes themselves are not part of this
// object.
void write_fields(Writer &out, const requests::BeginUpdate &r) {
  out.key("size").unsigned_integer(r.size);
  out.key("signature").string(r.signature);
}
void write_fields(Writer &out, const requests::ReleaseUpdate &r) { out.key("ticket").string(r.ticket); }
void write_fields(Writer &out, const requests::Connect &r) {
  out.key("id").string(r.id);
  out.key("proxy").string(r.proxy);
}
void write_fields(Writer &out, const requests::Stage &r) {
  out.key("change");
  r.change.serialize(out);
  out.key("proxy").string(r.proxy);
}
void write_fields(Writer &out, const requests::Batch &r) {
  // An empty batch still writes the key, with [] as its value. Tickets keep the order of the
  // vector.
  out.key("tickets").begin_array();
  for (const auto &ticket : r.tickets) out.string(ticket);
  out.end_array();
}
void write_fields(Writer &out, const requests::Review &r) { out.key("ticket").string(r.ticket); }
void write_fields(Writer &out, const requests::Approve &r) {
  out.key("ticket").string(r.ticket);
  out.key("secrets");
  // Without secrets the key is written with null, so the object has the same keys either way. The
  // reader turns that null back into an empty optional.
  if (r.secrets)
    r.secrets->serialize(out);
  else
    out.null();
}
void write_fields(Writer &out, const requests::Cancel &r) { out.key("ticket").string(r.ticket); }
// Secrets are a plain member here, not an optional as in Approve, so an object is written even
// when both texts are empty.
void write_fields(Writer &out, const requests::StageImport &r) {
  out.key("target");
  r.target.serialize(out);
  out.key("secrets");
  r.secrets.serialize(out);
  out.key("proxy").string(r.proxy);
}
void write_fields(Writer &out, const requests::CleanupComplete &r) {
  out.key("id").string(r.id);
  out.key("revision").unsigned_integer(r.revision);
}

// Lets a reader spell its field table in the call itself. The number must cover the names listed,
// and the slots come back in that order.
template <std::size_t N>
using Specs = std::array<FieldSpec, N>;

// The unnamed parameter serves only to select the overload. With no fields to read, the call
// checks the source and its result is dropped unless it is an error. Status and List skip unknown
// keys, while the ten other operations refuse them.
common::Result<Request> read_fields(requests::Status, const FieldSource &f) {
  VARKO_TRY(fields_of(f, Specs<0>{}, OtherKeys::Skip, "Request::Status"));
  return Request(requests::Status{});
}
common::Result<Request> read_fields(requests::List, const FieldSource &f) {
  VARKO_TRY(fields_of(f, Specs<0>{}, OtherKeys::Skip, "Request::List"));
  return Request(requests::List{});
}
// The parameter is both the tag that selects this overload and the object being filled. It is
// moved into the Request only after both reads succeed, a pattern the overloads below share.
common::Result<Request> read_fields(requests::BeginUpdate r, const FieldSource &f) {
  auto s = fields_of(f, Specs<2>{{{"size"}, {"signature"}}}, OtherKeys::Refuse, "Request::BeginUpdate");
  if (!s) return std::move(s).take_error();
  // The inner star opens the Result, the index picks the slot pointer and the outer star reaches
  // the JSON value. No null test is needed, as both fields are required.
  VARKO_READ_INTO(r.size, read_u64(*(*s)[0]));
  VARKO_READ_INTO(r.signature, read_text(*(*s)[1]));
  return Request(std::move(r));
}
common::Result<Request> read_fields(requests::ReleaseUpdate r, const FieldSource &f) {
  auto s = fields_of(f, Specs<1>{{{"ticket"}}}, OtherKeys::Refuse, "Request::ReleaseUpdate");
  if (!s) return std::move(s).take_error();
  VARKO_READ_INTO(r.ticket, read_text(*(*s)[0]));
  return Request(std::move(r));
}
common::Result<Request> read_fields(requests::Connect r, const FieldSource &f) {
  auto s = fields_of(f, Specs<2>{{{"id"}, {"proxy"}}}, OtherKeys::Refuse, "Request::Connect");
  if (!s) return std::move(s).take_error();
  VARKO_READ_INTO(r.id, read_text(*(*s)[0]));
  VARKO_READ_INTO(r.proxy, read_text(*(*s)[1]));
  return Request(std::move(r));
}
common::Result<Request> read_fields(requests::Stage r, const FieldSource &f) {
  auto s = fields_of(f, Specs<2>{{{"change"}, {"proxy"}}}, OtherKeys::Refuse, "Request::Stage");
  if (!s) return std::move(s).take_error();
  // The change arrives as a nested object with its own "kind" tag, so Change's reader does the
  // second dispatch and its error becomes the error of the request.
  VARKO_READ_INTO(r.change, Change::deserialize_from_content(*(*s)[0]));
  VARKO_READ_INTO(r.proxy, read_text(*(*s)[1]));
  return Request(std::move(r));
}
common::Result<Request> read_fields(requests::Batch r, const FieldSource &f) {
  auto s = fields_of(f, Specs<1>{{{"tickets"}}}, OtherKeys::Refuse, "Request::Batch");
  if (!s) return std::move(s).take_error();
  // Elements are converted one by one with read_text. No check for repeated tickets or an empty
  // list is added at this level.
  VARKO_READ_INTO(r.tickets, read_list<std::string>(*(*s)[0], read_text));
  return Request(std::move(r));
}
common::Result<Request> read_fields(requests::Review r, const FieldSource &f) {
  auto s = fields_of(f, Specs<1>{{{"ticket"}}}, OtherKeys::Refuse, "Request::Review");
  if (!s) return std::move(s).take_error();
  VARKO_READ_INTO(r.ticket, read_text(*(*s)[0]));
  return Request(std::move(r));
}
common::Result<Request> read_fields(requests::Approve r, const FieldSource &f) {
  auto s = fields_of(f, Specs<2>{{{"ticket"}, {"secrets", true}}}, OtherKeys::Refuse, "Request::Approve");
  if (!s) return std::move(s).take_error();
  VARKO_READ_INTO(r.ticket, read_text(*(*s)[0]));
  // Slot 1 is a null pointer when the key is missing, hence the pointer test before is_null.
  // Missing and null both leave r.secrets empty; an object has to be a complete Secrets.
  if (const Value *secrets = (*s)[1]; secrets && !secrets->is_null())
    VARKO_READ_INTO(r.secrets, Secrets::deserialize_from_content(*secrets));
  return Request(std::move(r));
}
common::Result<Request> read_fields(requests::Cancel r, const FieldSource &f) {
  auto s = fields_of(f, Specs<1>{{{"ticket"}}}, OtherKeys::Refuse, "Request::Cancel");
  if (!s) return std::move(s).take_error();
  VARKO_READ_INTO(r.ticket, read_text(*(*s)[0]));
  return Request(std::move(r));
}
common::Result<Request> read_fields(requests::StageImport r, const FieldSource &f) {
  auto s =
      fields_of(f, Specs<3>{{{"target"}, {"secrets"}, {"proxy"}}}, OtherKeys::Refuse, "Request::StageImport");
  if (!s) return std::move(s).take_error();
  // Read before the secrets, so a malformed target fails before secret text is copied into r.
  VARKO_READ_INTO(r.target, Target::deserialize_from_content(*(*s)[0]));
  // `r` owns the secrets from here on: a failure below wipes them with it.
  VARKO_READ_INTO(r.secrets, Secrets::deserialize_from_content(*(*s)[1]));
  VARKO_READ_INTO(r.proxy, read_text(*(*s)[2]));
  return Request(std::move(r));
}
common::Result<Request> read_fields(requests::CleanupComplete r, const FieldSource &f) {
  auto s = fields_of(f, Specs<2>{{{"id"}, {"revision"}}}, OtherKeys::Refuse, "Request::CleanupComplete");
  if (!s) return std::move(s).take_error();
  VARKO_READ_INTO(r.id, read_text(*(*s)[0]));
  VARKO_READ_INTO(r.revision, read_u64(*(*s)[1]));
  return Request(std::move(r));
}

}  // namespace

std::string_view Request::operation() const { return kOperations[value.index()]; }

void Request::serialize(Writer &out) const {
  out.begin_object();
  out.key("operation").string(operation());
  // The generic lambda is instantiated for each alternative, and overload resolution then finds
  // its write_fields. The fields land beside "operation" in the same object, not in a nested one.
  std::visit([&](const auto &r) { write_fields(out, r); }, value);
  out.end_object();
}

common::Result<Request> Request::deserialize(const Value &value) {
  // The lambda passes the whole overload set of read_fields as one callable; the type of its first
  // argument chooses the reader.
  return read_named_alternative<Request>(
      value, "operation", kOperations,
      [](auto alternative, const FieldSource &fields) { return read_fields(alternative, fields); });
}

}  // namespace protocol
