#pragma once
// The texts of /proc/<pid>/stat, status and environ, read by value. Another
// process's files are outside input: it chooses its own name (which stat
// shows unescaped, blanks, parentheses and line feeds included) and its
// environment. Every reader is bounded by the text it is given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::detail {

// A decimal number, with blanks around it allowed.
bool parse_u32(std::string_view text, std::uint32_t *out);

// The value of the line "<key>:..." in a status text (after the colon), or
// empty when there is none.
std::string_view status_field(std::string_view status, std::string_view key);

// The blank-separated words of a text.
std::vector<std::string_view> split_fields(std::string_view text);

// The ids a status text reports: its Uid line's real, effective and saved
// uid, its Gid line's effective gid, and the supplementary groups.
struct StatusIds {
  std::uint32_t real_uid = 0, effective_uid = 0, saved_uid = 0;
  std::uint32_t effective_gid = 0;
  std::vector<std::uint32_t> groups;
};
std::optional<StatusIds> status_ids(std::string_view status);

// Field 22 of a stat text, the start time in clock ticks; the fields are
// counted from the last ')', which ends the command name.
std::optional<std::uint64_t> stat_start_time(std::string_view stat);

// The first "NAME=value" entry of each name in an environ text (entries
// separated by NUL), in the order of `names`; a name that is not there
// gives nothing.
std::vector<std::string> environment_entries(std::string_view environ, const std::vector<std::string> &names);

}  // namespace platform::detail
