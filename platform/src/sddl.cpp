#include <cerrno>
#include <charconv>
#include <string>

#include "platform/accounts.h"
#include "platform/errors.h"
#include "platform/security.h"

namespace platform {
namespace {

struct Code {
  std::string_view text;
  std::uint32_t value;
};

constexpr Code kSidAliases[] = {
    {"SY", 0}, {"BA", 1}, {"BU", 2}, {"AU", 3},  {"WD", 4},  {"LS", 5},  {"NS", 6},
    {"ME", 7}, {"LW", 8}, {"HI", 9}, {"SI", 10}, {"CO", 11}, {"CG", 12}, {"SU", 13},
};
constexpr std::string_view kAliasSids[] = {
    "S-1-5-18",    "S-1-5-32-544", "S-1-5-32-545", "S-1-5-11",     "S-1-1-0", "S-1-5-19", "S-1-5-20",
    "S-1-16-8192", "S-1-16-4096",  "S-1-16-12288", "S-1-16-16384", "S-1-3-0", "S-1-3-1",  "S-1-5-6",
};

constexpr Code kAceFlags[] = {
    {"OI", OBJECT_INHERIT_ACE}, {"CI", CONTAINER_INHERIT_ACE}, {"NP", NO_PROPAGATE_INHERIT_ACE},
    {"IO", INHERIT_ONLY_ACE},   {"ID", INHERITED_ACE},
};

constexpr Code kRights[] = {
    {"GA", GENERIC_ALL},
    {"GR", GENERIC_READ},
    {"GW", GENERIC_WRITE},
    {"GX", GENERIC_EXECUTE},
    {"FA", FILE_ALL_ACCESS},
    {"FR", FILE_GENERIC_READ},
    {"FW", FILE_GENERIC_WRITE},
    {"FX", FILE_GENERIC_EXECUTE},
    {"SD", DELETE},
    {"RC", READ_CONTROL},
    {"WD", WRITE_DAC},
    {"WO", WRITE_OWNER},
};

constexpr Code kLabelRights[] = {
    {"NW", SYSTEM_MANDATORY_LABEL_NO_WRITE_UP},
    {"NR", SYSTEM_MANDATORY_LABEL_NO_READ_UP},
    {"NX", SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP},
};

template <std::size_t N>
bool parse_codes(std::string_view text, const Code (&codes)[N], std::uint32_t *out) {
  std::uint32_t value = 0;
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bool found = false;
    for (const Code &code : codes) {
      if (text.substr(i, 2) == code.text) {
        value |= code.value;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  *out = value;
  return true;
}

bool parse_sid(std::string_view text, std::string *out) {
  for (const Code &alias : kSidAliases) {
    if (text == alias.text) {
      *out = kAliasSids[alias.value];
      return true;
    }
  }
  if (text.size() < 2 || text.substr(0, 2) != "S-") return fail_with(ERROR_INVALID_SID);
  Sid sid;
  if (!string_to_sid(text, &sid)) return false;
  *out = sid_to_string(sid);
  return true;
}

bool parse_rights(std::string_view text, bool label, std::uint32_t *out) {
  if (text.empty()) return false;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), *out, 16);
    return ec == std::errc() && end == text.data() + text.size();
  }
  if (text[0] >= '0' && text[0] <= '9') {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, 10);
    return ec == std::errc() && end == text.data() + text.size();
  }
  return label ? parse_codes(text, kLabelRights, out) : parse_codes(text, kRights, out);
}

// "(type;flags;rights;object;inherited object;sid)"
bool parse_ace(std::string_view body, bool system_list, Ace *out) {
  std::string_view fields[6];
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = body.find(';', pos);
    if (count == 6) return fail_with(ERROR_INVALID_PARAMETER);
    fields[count++] = body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (count != 6 || !fields[3].empty() || !fields[4].empty()) return fail_with(ERROR_INVALID_PARAMETER);
  Ace ace;
  if (!system_list && fields[0] == "A") {
    ace.type = ACCESS_ALLOWED_ACE_TYPE;
  } else if (!system_list && fields[0] == "D") {
    ace.type = ACCESS_DENIED_ACE_TYPE;
  } else if (system_list && fields[0] == "ML") {
    ace.type = SYSTEM_MANDATORY_LABEL_ACE_TYPE;
  } else {
    return fail_with(ERROR_INVALID_PARAMETER);
  }
  std::uint32_t flags = 0;
  if (!parse_codes(fields[1], kAceFlags, &flags)) return fail_with(ERROR_INVALID_PARAMETER);
  ace.flags = static_cast<std::uint8_t>(flags);
  if (!parse_rights(fields[2], system_list, &ace.mask)) return fail_with(ERROR_INVALID_PARAMETER);
  if (!parse_sid(fields[5], &ace.sid)) return false;
  *out = std::move(ace);
  return true;
}

// Where the value of a component ends: at the next "O:", "G:", "D:" or "S:"
// outside parentheses, or at the end.
std::size_t component_end(std::string_view text, std::size_t pos) {
  int depth = 0;
  for (std::size_t i = pos; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')') --depth;
    if (depth == 0 && i + 1 < text.size() && text[i + 1] == ':' &&
        (text[i] == 'O' || text[i] == 'G' || text[i] == 'D' || text[i] == 'S')) {
      return i;
    }
  }
  return text.size();
}

bool parse_list(std::string_view text, bool system_list, SecurityDescriptor *out) {
  std::size_t pos = 0;
  bool protected_list = false;
  bool null_list = false;
  while (pos < text.size() && text[pos] != '(') {
    if (text.substr(pos, 17) == "NO_ACCESS_CONTROL") {
      null_list = true;
      pos += 17;
    } else if (text.substr(pos, 2) == "AI" || text.substr(pos, 2) == "AR") {
      pos += 2;
    } else if (text[pos] == 'P') {
      protected_list = true;
      pos += 1;
    } else {
      return fail_with(ERROR_INVALID_PARAMETER);
    }
  }
  std::vector<Ace> entries;
  while (pos < text.size()) {
    if (text[pos] != '(') return fail_with(ERROR_INVALID_PARAMETER);
    std::size_t close = text.find(')', pos);
    if (close == std::string_view::npos) return fail_with(ERROR_INVALID_PARAMETER);
    Ace ace;
    if (!parse_ace(text.substr(pos + 1, close - pos - 1), system_list, &ace)) return false;
    entries.push_back(std::move(ace));
    pos = close + 1;
  }
  if (null_list && !entries.empty()) return fail_with(ERROR_INVALID_PARAMETER);
  if (system_list) {
    out->sacl_present = true;
    out->sacl = std::move(entries);
  } else {
    out->dacl_present = true;
    out->dacl_null = null_list;
    out->dacl_protected = protected_list;
    out->dacl = std::move(entries);
  }
  return true;
}

}  // namespace

bool convert_sddl_to_security_descriptor(std::string_view sddl, SecurityDescriptor *out) {
  SecurityDescriptor descriptor;
  bool seen[4] = {};
  std::size_t pos = 0;
  if (sddl.empty()) return fail_with(ERROR_INVALID_PARAMETER);
  while (pos < sddl.size()) {
    if (pos + 1 >= sddl.size() || sddl[pos + 1] != ':') return fail_with(ERROR_INVALID_PARAMETER);
    char kind = sddl[pos];
    std::size_t end = component_end(sddl, pos + 2);
    std::string_view value = sddl.substr(pos + 2, end - pos - 2);
    int index = kind == 'O' ? 0 : kind == 'G' ? 1 : kind == 'D' ? 2 : kind == 'S' ? 3 : -1;
    if (index < 0 || seen[index]) return fail_with(ERROR_INVALID_PARAMETER);
    seen[index] = true;
    if (kind == 'O' || kind == 'G') {
      std::string sid;
      if (!parse_sid(value, &sid)) return false;
      (kind == 'O' ? descriptor.owner : descriptor.group) = std::move(sid);
    } else if (!parse_list(value, kind == 'S', &descriptor)) {
      return false;
    }
    pos = end;
  }
  *out = std::move(descriptor);
  return true;
}

}  // namespace platform
