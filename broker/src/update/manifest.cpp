/*
 * Converts the update ticket record between JSON and the Manifest struct, and replaces the copy on
 * disk. Both readers go through parse_manifest, which picks the object or the array form; the two
 * forms share take_field, so a field is checked alike in either. Writing runs through
 * commit_manifest, which encodes the record and hands it to the durable writer. release_ticket
 * joins both directions: it reads the stored record, compares it with the request and writes it
 * back with its expiry cleared.
 */
#include "update/manifest.h"

#include <array>
#include <chrono>
#include <limits>
#include <optional>

#include "common/json.h"
#include "installation/durable_file.h"
#include "platform/files.h"
#include "windows/token_identity.h"

namespace update {

namespace json = common::json;

namespace {

// The order matters: a position here is both the element's place in the array form and the index
// take_field switches on. The optional caller_pid has to stay last, because kRequiredFields covers
// the first four.
constexpr std::array<std::string_view, 5> kFields = {"ticket", "owner", "signature", "expires", "caller_pid"};
constexpr std::size_t kRequiredFields = 4;

common::Error bad(const char *what) { return common::fail(std::string("manifest: ") + what); }

// One field's value, checked for its type, stored into the record.
common::Status take_field(std::size_t index, const json::Value &value, Manifest &manifest) {
  if (index < 3) {
    if (!value.is_string()) return bad("text field is not a string");
    std::string &slot = index == 0 ? manifest.ticket : index == 1 ? manifest.owner : manifest.signature;
    slot = value.as_string();
    return common::ok();
  }
  if (!value.is_unsigned()) return bad("number field is not an unsigned integer");
  if (index == 3) {
    manifest.expires = value.as_unsigned();
    return common::ok();
  }
  // Checked before the narrowing cast, which would turn 4294967296 into 0.
  if (value.as_unsigned() > std::numeric_limits<std::uint32_t>::max()) return bad("caller_pid out of range");
  manifest.caller_pid = static_cast<std::uint32_t>(value.as_unsigned());
  return common::ok();
}

std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i] == key) return i;
  }
  return std::nullopt;
}

common::Result<Manifest> from_object(const json::Value &root) {
  Manifest manifest;
  std::array<bool, kFields.size()> seen{};
  for (const json::Member &member : root.members()) {
    auto index = field_index(member.first);
    if (!index) continue;  // newer writers may add keys
    // Refused, so that a later value cannot silently replace an earlier one.
    if (seen[*index]) return bad("repeated key");
    seen[*index] = true;
    VARKO_TRY(take_field(*index, member.second, manifest));
  }
  // Indexes 0 to 3 are required; without caller_pid the manifest keeps its default of 0.
  for (std::size_t i = 0; i < kRequiredFields; ++i) {
    if (!seen[i]) return bad("missing key");
  }
  return manifest;
}

common::Result<Manifest> from_array(const json::Value &root) {
  const auto &items = root.items();
  // The upper bound also matters to take_field, which would treat an index above 4 as caller_pid.
  if (items.size() < kRequiredFields || items.size() > kFields.size()) return bad("wrong element count");
  Manifest manifest;
  for (std::size_t i = 0; i < items.size(); ++i) VARKO_TRY(take_field(i, items[i], manifest));
  return manifest;
}

common::Result<Manifest> parse_manifest(std::string_view bytes) {
  auto root = json::parse(bytes);
  if (!root) return std::move(root).take_error();
  if (root->is_object()) return from_object(*root);
  if (root->is_array()) return from_array(*root);
  return bad("neither object nor array");
}

}  // namespace

common::Status Manifest::serialize(common::SecretBuffer &out) const {
  json::Writer writer(out);
  writer.begin_object()
      .key("ticket")
      .string(ticket)
      .key("owner")
      .string(owner)
      .key("signature")
      .string(signature)
      .key("expires")
      .unsigned_integer(expires)
      .key("caller_pid")
      .unsigned_integer(caller_pid)
      .end_object();
  return common::ok();
}

common::Result<common::SecretBuffer> Manifest::to_json(const Manifest &manifest) {
  common::SecretBuffer out;
  out.reserve(128);
  VARKO_TRY(manifest.serialize(out));
  return out;
}

common::Result<Manifest> Manifest::deserialize_for_client(std::string_view bytes) {
  return parse_manifest(bytes);
}

common::Result<Manifest> Manifest::deserialize_for_service(std::string_view bytes) {
  return parse_manifest(bytes);
}

// Replaces whatever the encoder reported by one fixed text; a success passes through unchanged.
// state_corrupt_error does the same for parsing.
common::Result<common::SecretBuffer> state_save_error(common::Result<common::SecretBuffer> encoded) {
  if (!encoded) return common::fail(kStateSaveFailed);
  return encoded;
}

common::Result<Manifest> state_corrupt_error(common::Result<Manifest> parsed) {
  if (!parsed) return common::fail(kStateCorrupt);
  return parsed;
}

common::Result<std::uint64_t> unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the conversion to whole seconds, which rounds towards zero: half a second before
  // 1970 would otherwise pass as 0, and two seconds before it would wrap to a huge unsigned
  // number.
  if (since_epoch.count() < 0) return common::fail(kClockInvalid);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

common::Status commit_manifest(std::string_view manifest_path, const Manifest &manifest,
                               const char *move_failure) {
  // Encoding and the account lookup both finish before the write starts, so a failure in either
  // leaves the old record in place.
  auto bytes = state_save_error(Manifest::to_json(manifest));
  if (!bytes) return std::move(bytes).take_error();
  auto service = windows::service_account_sid();
  if (!service) return common::fail(kStateSaveFailed);
  const installation::DurableWrite how{
      // Only the service and administrators may read the update directory.
      .mode = 0600,
      .create_failed = kStateSaveFailed,
      .save_failed = kStateSaveFailed,
      .move_failed = move_failure,
      // The update mode holds the record while it works with its ticket.
      .honour_readers = true,
      // The record is the service's whoever writes it: one that the update
      // mode released as root must not lock the service out of the next
      // staging.
      .owner_sid = *service,
  };
  return installation::write_file_durably(
      manifest_path, std::string_view(reinterpret_cast<const char *>(bytes->data()), bytes->size()), how);
}

common::Status release_ticket(std::string_view manifest_path, std::string_view owner,
                              std::string_view ticket) {
  std::string bytes;
  if (!platform::read_whole_file(manifest_path, &bytes, std::numeric_limits<std::size_t>::max()))
    return common::fail(kStateUnavailable);
  auto record = Manifest::deserialize_for_service(bytes);
  if (!record) return common::fail(kStateInvalid);
  // A mismatch returns before the write, so a request with an old ticket cannot expire the record
  // that replaced it.
  if (record->ticket != ticket || record->owner != owner) return common::fail(kTicketStale);
  // The whole record is written afresh from the parsed fields: keys the reader skipped are lost,
  // and an array record becomes an object.
  record->expires = 0;
  return commit_manifest(manifest_path, *record, kReleaseMoveFailed);
}

}  // namespace update
