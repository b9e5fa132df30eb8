#pragma once
// The transaction journal (transaction.json): what recovery needs to put the
// machine back after an interrupted deploy. The journal and the record refuse
// keys they do not know at every level; the registration snapshot skips them.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "installation/pretty_json.h"
#include "installation/record.h"

namespace installation {

// The product registration as it was: the product key's default value and
// the uninstall entry's values, each absent or a text.
struct Snapshot {
  std::optional<std::string> product;
  std::vector<std::optional<std::string>> uninstall;

  static common::Result<Snapshot> deserialize(const common::json::Value &value);
  static common::Result<std::optional<std::string>> deserialize_optional_value(
      const common::json::Value &value);
  static common::Result<std::vector<std::optional<std::string>>> deserialize_uninstall_values(
      const common::json::Value &value);

  friend bool operator==(const Snapshot &, const Snapshot &) = default;
};

struct Journal {
  std::optional<Installation> old;
  std::string target;
  std::array<bool, 3> existing{};  // varko.exe, varko-broker.exe, uninstall.exe
  bool database = false;
  Snapshot registration;
  // Whether the service was registered before the transaction; absent in a
  // journal written before this was kept.
  std::optional<bool> service_registered;

  static common::Status serialize_old_field(PrettyWriter &writer, std::string_view key,
                                            const std::optional<Installation> &old);
  static common::Status serialize_existing_field(PrettyWriter &writer, std::string_view key,
                                                 const std::array<bool, 3> &existing);
  static common::Status serialize_database_field(PrettyWriter &writer, std::string_view key, bool database);
  static common::Status serialize_registration_field(PrettyWriter &writer, std::string_view key,
                                                     const Snapshot &registration);
  // Written only when known.
  static common::Status serialize_service_registered_field(PrettyWriter &writer, std::string_view key,
                                                           const std::optional<bool> &registered);

  // The whole file's text: the members in order.
  common::Result<std::string> serialize() const;
  // One whole JSON text; only white space may follow the value.
  static common::Result<Journal> deserialize(std::string_view text);

  friend bool operator==(const Journal &, const Journal &) = default;
};

}  // namespace installation
