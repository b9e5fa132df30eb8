/*
 * Converts a Record to and from its JSON plaintext. One writer or reader is handed through the
 * profile and secrets code, so the nested objects are handled in a single pass over the same
 * buffer.
 */
#include "store/record.h"

#include <array>
#include <string_view>

#include "common/json.h"
#include "common/json_reader.h"
#include "protocol/record_stream.h"

namespace store {

// Writes straight into the wiping buffer, so the assembled JSON with its secrets never sits in an
// ordinary string here.
void Record::serialize(common::SecretBuffer &out) const {
  common::json::Writer writer(out);
  writer.begin_object().key("owner").string(owner).key("profile");
  profile.serialize(writer);
  writer.key("secrets");
  secrets.serialize(writer);
  writer.end_object();
}

common::Result<Record> Record::deserialize(std::span<const std::uint8_t> plaintext) {
  // A view, not a copy: `plaintext` must stay alive until the reader has finished.
  const std::string_view text(reinterpret_cast<const char *>(plaintext.data()), plaintext.size());
  static constexpr std::array<protocol::FieldSpec, 3> kFields{
      {{"owner", false}, {"profile", false}, {"secrets", false}}};
  common::json::Reader reader(text, {});
  if (!reader.start()) return common::fail(reader.error());
  // On a failure the record is dropped, and its secrets with it, which wipes them.
  Record record;
  std::string problem;
  const bool read = protocol::stream::read_fields(
      reader, 0, kFields, protocol::OtherKeys::Skip, "Record", problem,
      [&](std::size_t i, std::size_t depth, std::string &field_problem) {
        // The index is the field's position in kFields, so the cases must follow that order.
        switch (i) {
          case 0:
            return protocol::stream::read_text(reader, depth, record.owner, field_problem);
          case 1:
            return protocol::stream::read_profile(reader, depth, record.profile, field_problem);
          default:
            return protocol::stream::read_secrets(reader, depth, record.secrets, field_problem);
        }
      });
  // Reader errors are reported first. A field problem is kept apart in `problem` and is checked
  // even when the reading itself succeeded.
  if (!read || !reader.finish()) return common::fail(reader.error());
  if (!problem.empty()) return common::fail(std::move(problem));
  return record;
}

}  // namespace store
