#pragma once
// The installation record (active.json): which desktop installation this
// system manages. Its pretty JSON form, its strict reader, its checks, and
// loading and saving the file so that a crash leaves the old or the new
// record, never a mix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "installation/pretty_json.h"

namespace installation {

struct Installation {
  std::uint32_t schema = 1;
  std::string directory;
  std::string version;
  std::string sha256;
  std::string generation;
  std::vector<std::string> files;
  std::vector<std::string> previous_directories;

  // No record (the file does not exist), a checked record, or an error.
  static common::Result<std::optional<Installation>> load();
  static common::Status validate(const Installation &record);
  static common::Status save(std::string_view record_path, const Installation &record);

  // The whole file's text; fails only for a path that is not UTF-8.
  common::Result<std::string> serialize() const;
  // The record as the value being written (nested in the journal).
  common::Status serialize(PrettyWriter &writer) const;

  // One whole JSON text: the object or the array form, white space around.
  static common::Result<Installation> deserialize(std::string_view text);
  static common::Result<Installation> from_value(const common::json::Value &value);
  // null, or a record.
  static common::Result<std::optional<Installation>> deserialize_optional(const common::json::Value &value);

  friend bool operator==(const Installation &, const Installation &) = default;
};

// %ProgramFiles%\Varko\installation\active.json
common::Result<std::string> installation_record_path();

// Writes `text` durably over `target` (durable_file.h), with the
// installation record's texts.
common::Status commit_file(std::string_view target, std::string_view text);

}  // namespace installation
