#pragma once
// The pretty JSON of the installer's own files (active.json,
// transaction.json): two spaces per level, one member or element per line,
// "[]" for an empty array, no line feed after the final brace. Strings carry
// the standard escapes and non-ASCII text as it is, so a general JSON
// library's indented output (Python's json.dumps with indent=2 and
// ensure_ascii=False) gives the same bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace installation {

class PrettyWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view text);
  void unsigned_integer(std::uint64_t value);
  void boolean(bool value);
  void null();

  const std::string &text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void quoted(std::string_view text);
  void close(char bracket);
  void new_line(std::size_t depth);

  std::string out_;
  // For each open object or array: whether it has an entry already.
  std::vector<bool> open_;
  bool after_key_ = false;
};

inline constexpr const char *kInvalidPathText = "path contains invalid UTF-8 characters";

// Writes a path member; a path that is not valid UTF-8 cannot be written.
common::Status serialize_path_field(PrettyWriter &writer, std::string_view key, std::string_view path);

// The file beside `path` whose extension is replaced by "pending"
// (active.json -> active.pending).
std::string pending_path(std::string_view path);

}  // namespace installation
