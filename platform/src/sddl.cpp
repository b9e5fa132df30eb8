/*
 * Converts security descriptors to SDDL text and back. Reading cuts the text into its O:, G:, D:
 * and S: components, passes owner and group to parse_sid and the lists to parse_list, which has
 * parse_ace take each entry apart; writing goes through the descriptor in that same order. Both
 * directions share the alias and flag tables, so a code added there is read and written alike.
 * Results are built in local objects and moved out at the end, so a failed conversion leaves the
 * caller's output as it was.
 */
#include <cerrno>
#include <charconv>
#include <cstdio>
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

// The value here is an index into kAliasSids, not a bit mask, so both arrays must keep the same
// order: "BA" holds 1, and kAliasSids[1] is "S-1-5-32-544".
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

// The rights table of SDDL. One table serves every entry type, as on
// Windows: object rights are also what service objects use (CC query config,
// DC change config, LC query status, SW enumerate dependents, RP start, WP
// stop, DT pause, LO interrogate, CR user-defined control).
constexpr Code kRights[] = {
    {"GA", GENERIC_ALL},
    {"GR", GENERIC_READ},
    {"GW", GENERIC_WRITE},
    {"GX", GENERIC_EXECUTE},
    {"RC", READ_CONTROL},
    {"SD", DELETE},
    {"WD", WRITE_DAC},
    {"WO", WRITE_OWNER},
    {"RP", 0x10},
    {"WP", 0x20},
    {"CC", 0x1},
    {"DC", 0x2},
    {"LC", 0x4},
    {"SW", 0x8},
    {"LO", 0x80},
    {"DT", 0x40},
    {"CR", 0x100},
    {"FA", FILE_ALL_ACCESS},
    {"FR", FILE_GENERIC_READ},
    {"FW", FILE_GENERIC_WRITE},
    {"FX", FILE_GENERIC_EXECUTE},
    // Registry keys: KEY_ALL_ACCESS, KEY_READ, KEY_WRITE, and KEY_EXECUTE,
    // which grants what KEY_READ does.
    {"KA", 0xF003F},
    {"KR", 0x20019},
    {"KW", 0x20006},
    {"KX", 0x20019},
    {"NR", SYSTEM_MANDATORY_LABEL_NO_READ_UP},
    {"NW", SYSTEM_MANDATORY_LABEL_NO_WRITE_UP},
    {"NX", SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP},
};

// Reads two-letter codes written without separators and combines their bits: "OICI" with kAceFlags
// gives OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE. Empty text succeeds with 0, which an entry
// without flags needs. An odd length or unknown pair returns false without setting an error;
// parse_ace does that.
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

// A SID as SDDL writes it: its alias where it has one.
std::string sid_text(const std::string &sid) {
  for (const Code &alias : kSidAliases) {
    // This compares spellings, so an alias is found when the SID is written exactly as in
    // kAliasSids.
    if (kAliasSids[alias.value] == sid) return std::string(alias.text);
  }
  return sid;
}

bool parse_sid(std::string_view text, std::string *out) {
  for (const Code &alias : kSidAliases) {
    if (text == alias.text) {
      *out = kAliasSids[alias.value];
      return true;
    }
  }
  if (text.size() < 2 || text.substr(0, 2) != "S-") return fail_with(ERROR_INVALID_SID);
  // Going through Sid and back stores the spelling that sid_to_string produces, whatever form the
  // input had, and sid_text compares spellings.
  Sid sid;
  if (!string_to_sid(text, &sid)) return false;
  *out = sid_to_string(sid);
  return true;
}

// A number is read as C's strtoul reads it with base 0, as Windows does: a
// leading "0x" means hexadecimal, a leading "0" octal, anything else decimal.
// Unlike strtoul, nothing but digits is accepted and a value beyond 32 bits
// is refused.
bool parse_number(std::string_view text, std::uint32_t *out) {
  // "0x1F" drops its prefix and reads as 31, "010" reads as octal 8, and a lone "0" stays decimal
  // because the prefix tests need more than one character.
  int base = 10;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  // This catches "0x", of which nothing is left once the prefix is gone.
  if (text.empty()) return false;
  // from_chars takes no leading space or sign for an unsigned value and reports one that does not
  // fit. Comparing end refuses trailing text such as "12z".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// No code in kRights starts with a digit, so the first character tells a number from codes; the
// two cannot be mixed. Unlike the flags, the rights may not be empty.
bool parse_rights(std::string_view text, std::uint32_t *out) {
  if (text.empty()) return false;
  if (text[0] >= '0' && text[0] <= '9') return parse_number(text, out);
  return parse_codes(text, kRights, out);
}

// "(type;flags;rights;object;inherited object;sid)"
bool parse_ace(std::string_view body, bool system_list, Ace *out) {
  // "A;;GA;;;WD" splits into "A", "", "GA", "", "" and "WD". The same letters can mean different
  // things by position: WD is a right in the third field and a SID alias in the last.
  std::string_view fields[6];
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = body.find(';', pos);
    // Tested before storing, so a seventh field is refused instead of being written past the
    // array.
    if (count == 6) return fail_with(ERROR_INVALID_PARAMETER);
    fields[count++] = body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  // The two object fields must be there but empty, since Ace is given nothing from them.
  if (count != 6 || !fields[3].empty() || !fields[4].empty()) return fail_with(ERROR_INVALID_PARAMETER);
  Ace ace;
  // The list decides which types may appear: allow and deny entries in D:, mandatory labels in S:.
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
  if (!parse_rights(fields[2], &ace.mask)) return fail_with(ERROR_INVALID_PARAMETER);
  // parse_sid reports its own error, such as ERROR_INVALID_SID, so it is not replaced here.
  if (!parse_sid(fields[5], &ace.sid)) return false;
  *out = std::move(ace);
  return true;
}

// Where the value of a component ends: at the next "O:", "G:", "D:" or "S:"
// outside parentheses, or at the end.
std::size_t component_end(std::string_view text, std::size_t pos) {
  // In "O:SYG:BA", starting at 2, the scan stops at index 4, where 'G' is followed by ':', so the
  // owner is "SY". The depth count keeps letters inside an entry from being taken for a new
  // component.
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
  // List flags come before the first entry and may stand in any order. AI and AR are accepted but
  // leave nothing in the descriptor.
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
  // A null list and an empty one are opposites: on Windows, no list grants everyone full access,
  // while a list without entries grants nobody any. "D:NO_ACCESS_CONTROL" sets dacl_null, a bare
  // "D:" gives a present, empty list, and entries beside a null list would contradict it.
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

// Appends as it goes, so a failure leaves part of an entry in *out. The converter passes its local
// text and drops it in that case.
bool write_ace(const Ace &ace, std::string *out) {
  if (ace.type == ACCESS_ALLOWED_ACE_TYPE) {
    *out += "(A;";
  } else if (ace.type == ACCESS_DENIED_ACE_TYPE) {
    *out += "(D;";
  } else if (ace.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
    *out += "(ML;";
  } else {
    return fail_with(ERROR_INVALID_PARAMETER);
  }
  // Each flag written is cleared from left. A bit that remains has no code in the table, and
  // failing is better than losing it silently.
  std::uint32_t left = ace.flags;
  for (const Code &flag : kAceFlags) {
    if ((left & flag.value) == 0) continue;
    *out += flag.text;
    left &= ~flag.value;
  }
  if (left != 0) return fail_with(ERROR_INVALID_PARAMETER);
  // The longest text is ";0x", eight digits and ";;;", 14 characters plus the NUL. The mask is
  // written as a hexadecimal number, which parse_rights reads back to the same bits without
  // needing a code for each.
  char mask[16];
  std::snprintf(mask, sizeof mask, ";0x%x;;;", ace.mask);
  *out += mask;
  *out += sid_text(ace.sid);
  *out += ')';
  return true;
}

}  // namespace

bool convert_security_descriptor_to_sddl(const SecurityDescriptor &descriptor, std::string *out) {
  std::string text;
  if (descriptor.owner) text += "O:" + sid_text(*descriptor.owner);
  if (descriptor.group) text += "G:" + sid_text(*descriptor.group);
  if (descriptor.dacl_present) {
    text += "D:";
    if (descriptor.dacl_protected) text += 'P';
    if (descriptor.dacl_null) {
      // Mirrors the rule in parse_list: a null list with entries has no text form.
      if (!descriptor.dacl.empty()) return fail_with(ERROR_INVALID_PARAMETER);
      text += "NO_ACCESS_CONTROL";
    }
    for (const Ace &ace : descriptor.dacl) {
      // Labels belong in S:, and parse_ace would refuse one here, so such a descriptor is not
      // written either.
      if (ace.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE || !write_ace(ace, &text))
        return fail_with(ERROR_INVALID_PARAMETER);
    }
  }
  if (descriptor.sacl_present) {
    text += "S:";
    for (const Ace &ace : descriptor.sacl) {
      if (ace.type != SYSTEM_MANDATORY_LABEL_ACE_TYPE || !write_ace(ace, &text))
        return fail_with(ERROR_INVALID_PARAMETER);
    }
  }
  *out = std::move(text);
  return true;
}

bool convert_sddl_to_security_descriptor(std::string_view sddl, SecurityDescriptor *out) {
  SecurityDescriptor descriptor;
  // One mark for each of O, G, D and S: the components may come in any order, but none twice.
  bool seen[4] = {};
  std::size_t pos = 0;
  if (sddl.empty()) return fail_with(ERROR_INVALID_PARAMETER);
  while (pos < sddl.size()) {
    if (pos + 1 >= sddl.size() || sddl[pos + 1] != ':') return fail_with(ERROR_INVALID_PARAMETER);
    char kind = sddl[pos];
    // For "O:BAD:P(A;;GA;;;SY)" the first pass ends at index 4 with the value "BA"; the second
    // starts at 'D' and takes everything after its colon as the list.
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
