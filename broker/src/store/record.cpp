#include "store/record.h"

#include <array>
#include <string_view>

#include "common/json.h"
#include "protocol/record_reader.h"

namespace store {

void Record::serialize(common::SecretBuffer &out) const {
  common::json::Writer writer(out);
  writer.begin_object().key("owner").string(owner).key("profile");
  profile.serialize(writer);
  writer.key("secrets");
  secrets.serialize(writer);
  writer.end_object();
}

common::Result<Record> Record::deserialize(std::span<const std::uint8_t> plaintext) {
  const std::string_view text(reinterpret_cast<const char *>(plaintext.data()), plaintext.size());
  // The parsed tree holds copies of the secret texts; its strings are wiped
  // when it goes out of scope, on every path.
  auto parsed = common::json::parse(text);
  if (!parsed) return std::move(parsed).take_error();
  static constexpr std::array<protocol::FieldSpec, 3> kFields{
      {{"owner", false}, {"profile", false}, {"secrets", false}}};
  auto slots = protocol::fields_of(*parsed, kFields, protocol::OtherKeys::Skip, "Record");
  if (!slots) return std::move(slots).take_error();
  Record record;
  VARKO_READ_INTO(record.owner, protocol::read_text(*(*slots)[0]));
  VARKO_READ_INTO(record.profile, protocol::Profile::deserialize_from_content(*(*slots)[1]));
  // The secrets are read last, so no later step can fail with them held.
  VARKO_READ_INTO(record.secrets, protocol::Secrets::deserialize_from_content(*(*slots)[2]));
  return record;
}

}  // namespace store
