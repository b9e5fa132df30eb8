/*
 * Parses the plaintext as a JSON tree, picks the record's three members out of it and reads each
 * into a store::Record; a failed parse or member lookup returns its error before any field is
 * read.
 */
#include "support/tree_record_reader.h"

#include <array>
#include <string_view>

#include "common/json.h"
#include "protocol/record_reader.h"

namespace test_support {

common::Result<store::Record> read_record_through_tree(std::span<const std::uint8_t> plaintext) {
  const std::string_view text(reinterpret_cast<const char *>(plaintext.data()), plaintext.size());
  auto parsed = common::json::parse(text);
  if (!parsed) return std::move(parsed).take_error();
  // The order here sets the slot numbers used below: 0 owner, 1 profile, 2 secrets.
  static constexpr std::array<protocol::FieldSpec, 3> kFields{
      {{"owner", false}, {"profile", false}, {"secrets", false}}};
  auto slots = protocol::fields_of(*parsed, kFields, protocol::OtherKeys::Skip, "Record");
  if (!slots) return std::move(slots).take_error();
  store::Record record;
  VARKO_READ_INTO(record.owner, protocol::read_text(*(*slots)[0]));
  VARKO_READ_INTO(record.profile, protocol::Profile::deserialize_from_content(*(*slots)[1]));
  VARKO_READ_INTO(record.secrets, protocol::Secrets::deserialize_from_content(*(*slots)[2]));
  return record;
}

}  // namespace test_support
