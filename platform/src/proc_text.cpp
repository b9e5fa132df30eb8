/*
 * Picks single values out of /proc texts that the caller has already read. For the ids,
 * status_field finds a line, split_fields cuts it into words and parse_u32 converts them; one
 * malformed number rejects the whole result. Those first two return views into the input, which
 * must outlive them, while the other results are copies.
 */
#include "proc_text.h"

#include <charconv>

namespace platform::detail {

bool parse_u32(std::string_view text, std::uint32_t *out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
    text.remove_suffix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The whole text must be digits. "12x" fails although *out is already 12; 4294967296 overflows
  // and leaves *out unchanged.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string_view status_field(std::string_view status, std::string_view key) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    // Requiring the colon right after the key stops a key from matching a longer one that begins
    // with it.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    pos = end + 1;
  }
  return {};
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    // Blanks at the end of the text yield an empty word, which is dropped.
    if (end > pos) fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

std::optional<StatusIds> status_ids(std::string_view status) {
  StatusIds ids;
  auto uids = split_fields(status_field(status, "Uid"));
  auto gids = split_fields(status_field(status, "Gid"));
  // A Uid line holds real, effective, saved and filesystem ids in that order; the fourth is
  // ignored.
  if (uids.size() < 3 || gids.size() < 2 || !parse_u32(uids[0], &ids.real_uid) ||
      !parse_u32(uids[1], &ids.effective_uid) || !parse_u32(uids[2], &ids.saved_uid) ||
      !parse_u32(gids[1], &ids.effective_gid))
    return std::nullopt;
  // An empty or absent Groups line gives no groups and is not an error.
  for (std::string_view field : split_fields(status_field(status, "Groups"))) {
    std::uint32_t gid = 0;
    if (!parse_u32(field, &gid)) return std::nullopt;
    ids.groups.push_back(gid);
  }
  return ids;
}

std::optional<std::uint64_t> stat_start_time(std::string_view stat) {
  // Searches from the end, as the name may itself contain ')': in "7 (a) b) S 1" the state is
  // still S.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Field 3 (the state) is the first after ')'.
  std::string_view rest = stat.substr(close + 1);
  std::string_view field;
  // Runs 20 times, leaving field 22 in `field`; a shorter text gives nothing.
  for (int index = 3; index <= 22; ++index) {
    std::size_t begin = rest.find_first_not_of(" \t\n");
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    std::size_t end = rest.find_first_of(" \t\n");
    field = rest.substr(0, end);
    rest.remove_prefix(field.size());
  }
  std::uint64_t ticks = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return ticks;
}

std::vector<std::string> environment_entries(std::string_view environ,
                                             const std::vector<std::string> &names) {
  std::vector<std::string> found;
  for (const std::string &name : names) {
    // The "=" keeps PATH from matching PATHEXT=.
    const std::string prefix = name + "=";
    std::size_t start = 0;
    while (start < environ.size()) {
      std::size_t end = environ.find('\0', start);
      // A last entry without its NUL still counts.
      if (end == std::string_view::npos) end = environ.size();
      std::string_view entry = environ.substr(start, end - start);
      if (entry.starts_with(prefix)) {
        found.emplace_back(entry);
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

}  // namespace platform::detail
