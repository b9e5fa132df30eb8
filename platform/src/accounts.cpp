/*
 * Maps uids, SIDs and account names onto each other and keeps the table of virtual service
 * accounts. SIDs are computed rather than stored: a virtual account's from a hash of its service
 * name, an ordinary user's from the machine identifier plus the uid. The table is a text file
 * under the system root, read afresh for each question, so no copy in memory can go stale. Readers
 * take no lock, because a writer swaps in a whole new file by rename; writers hold the lock file
 * from their first read to that rename.
 */
#include "platform/accounts.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/root.h"
#include "unicode.h"
#include "unique_fd.h"
#include "unix_accounts.h"

namespace platform {
namespace {

constexpr const char *kAccountTable = "accounts";
// Separate from the table because the rename in write_table replaces the table's inode: a lock
// held on the table itself would stay with the old file, and the next writer would lock the new
// one.
constexpr const char *kAccountLock = "accounts.lock";

struct WellKnown {
  std::string_view sid;
  std::string_view domain;
  std::string_view name;
  SidNameUse use;
};

// Both look-ups search this list before anything else, so a bare "users" means BUILTIN\Users even
// if a service or a passwd entry has that name.
constexpr WellKnown kWellKnown[] = {
    {kSidLocalSystem, "NT AUTHORITY", "SYSTEM", SidNameUse::kWellKnownGroup},
    {kSidAdministrators, "BUILTIN", "Administrators", SidNameUse::kAlias},
    {kSidUsers, "BUILTIN", "Users", SidNameUse::kAlias},
    {kSidAuthenticatedUsers, "NT AUTHORITY", "Authenticated Users", SidNameUse::kWellKnownGroup},
    {kSidService, "NT AUTHORITY", "SERVICE", SidNameUse::kWellKnownGroup},
    {kSidEveryone, "", "Everyone", SidNameUse::kWellKnownGroup},
    {kSidTrustedInstaller, "NT SERVICE", "TrustedInstaller", SidNameUse::kWellKnownGroup},
};

// The whole text must be a number: "12a", "+5", " 5" and the empty text fail, and so does a value
// that overflows or exceeds `limit`. `out` is written on success alone. With base 16 the caller
// strips the "0x", which from_chars does not accept.
bool parse_number(std::string_view text, std::uint64_t limit, std::uint64_t *out, int base = 10) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || value > limit) return false;
  *out = value;
  return true;
}

using detail::passwd_by_name;
using detail::passwd_by_uid;
using detail::PasswdEntry;

// Tab and newline would break the table's line format, and a backslash would be taken by
// lookup_account_name for the end of a domain. The length limit counts bytes. The name must also
// convert to UTF-16, since virtual_account_sid hashes that form.
bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    if (c == '\t' || c == '\n' || c == '\r' || c == '\0' || c == '/' || c == '\\') return false;
  }
  return detail::utf8_to_utf16(name).has_value();
}

// The table: one "<uid>\t<service name>\n" line per virtual account.
bool parse_table(const std::string &text, std::vector<VirtualAccount> *out) {
  out->clear();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without its newline means the file was cut short, so the whole table is refused.
    // After a failure `out` may hold the lines before the bad one.
    if (end == std::string::npos) return false;
    std::string_view line(text.data() + pos, end - pos);
    std::size_t tab = line.find('\t');
    std::uint64_t uid = 0;
    // The range keeps a table line from giving a service uid 0 or an ordinary user's uid.
    // find_virtual_account_by_uid relies on it when it answers for other uids without reading the
    // table.
    if (tab == std::string_view::npos || !parse_number(line.substr(0, tab), kVirtualUidLast, &uid) ||
        uid < kVirtualUidFirst || !valid_service_name(line.substr(tab + 1))) {
      return false;
    }
    // The gid is not stored, as it equals the uid.
    auto id = static_cast<std::uint32_t>(uid);
    out->push_back({std::string(line.substr(tab + 1)), id, id});
    pos = end + 1;
  }
  return true;
}

bool read_table(std::vector<VirtualAccount> *out) {
  std::string root = system_root();
  if (root.empty()) return fail_with(ERROR_FILE_NOT_FOUND);
  detail::UniqueFd dir(::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir.valid()) return fail_with_errno();
  std::string text;
  if (!detail::read_small_file(dir.get(), kAccountTable, &text)) {
    // No table yet is an empty table and a success; the first allocation creates it. A missing
    // system root, in contrast, is an error.
    if (errno == ENOENT) {
      out->clear();
      return true;
    }
    return fail_with_errno();
  }
  if (!parse_table(text, out)) return fail_with(ERROR_INVALID_DATA);
  return true;
}

// Replaces the table while the caller holds the lock: written whole to a new
// file and renamed over the old one.
bool write_table(int dir_fd, const std::vector<VirtualAccount> &accounts) {
  std::string text;
  for (const auto &account : accounts) {
    text += std::to_string(account.uid) + "\t" + account.service_name + "\n";
  }
  const std::string temporary = std::string(kAccountTable) + ".pending";
  ::unlinkat(dir_fd, temporary.c_str(), 0);
  // Under the lock no other writer is midway: whatever a killed one left is
  // no one's.
  detail::remove_temporaries_of(dir_fd, temporary.c_str());
  if (!detail::write_new_file(dir_fd, temporary.c_str(), text, 0644)) return fail_with_errno();
  if (::renameat(dir_fd, temporary.c_str(), dir_fd, kAccountTable) != 0) return fail_with_errno();
  // Makes the rename itself survive a crash. If this fails the caller gets an error, though
  // readers already see the new table.
  if (::fsync(dir_fd) != 0) return fail_with_errno();
  return true;
}

// Serialises writers, between threads as well as processes, since each acquire() opens the lock
// file anew and flock belongs to that open. There is no explicit unlock: the lock lasts until the
// descriptor is closed, so the object must outlive the write. dir() is meaningful only after
// acquire() succeeded.
class TableLock {
 public:
  bool acquire() {
    std::string root = system_root();
    if (root.empty()) return fail_with(ERROR_FILE_NOT_FOUND);
    dir_.reset(::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir_.valid()) return fail_with_errno();
    lock_.reset(::openat(dir_.get(), kAccountLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_.valid()) return fail_with_errno();
    while (::flock(lock_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail_with_errno();
    }
    return true;
  }
  int dir() const { return dir_.get(); }

 private:
  detail::UniqueFd dir_;
  detail::UniqueFd lock_;
};

// The result points into `table`: copy it before the vector changes.
const VirtualAccount *find_by_name(const std::vector<VirtualAccount> &table, std::string_view name) {
  for (const auto &account : table) {
    if (detail::equal_ignoring_case(account.service_name, name)) return &account;
  }
  return nullptr;
}

// Accepts S-1-5-21-a-b-c-uid where a, b and c are this machine's identifier; another machine's
// user is refused even if the uid exists here.
bool ordinary_sid_uid(const Sid &sid, std::uint32_t *uid) {
  if (sid.authority != 5 || sid.sub_authorities.size() != 5 || sid.sub_authorities[0] != 21) return false;
  MachineIdentifier id;
  if (!machine_identifier(&id)) return false;
  if (sid.sub_authorities[1] != id.a || sid.sub_authorities[2] != id.b || sid.sub_authorities[3] != id.c) {
    return false;
  }
  std::uint32_t value = sid.sub_authorities[4];
  // Root and virtual accounts have SIDs of other shapes from sid_for_uid. Refusing their uids here
  // leaves each account with one SID.
  if (value == 0) return false;
  VirtualAccount ignored;
  if (find_virtual_account_by_uid(value, &ignored)) return false;
  *uid = value;
  return true;
}

}  // namespace

// "S-1-5-32-544" splits into "1", "5", "32", "544" and gives authority 5 with sub-authorities 32
// and 544. Leading zeros are accepted, so "S-1-05-18" is the same SID as "S-1-5-18"; callers
// therefore compare the text that sid_to_string makes, not the input.
bool string_to_sid(std::string_view text, Sid *out) {
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-')
    return fail_with(ERROR_INVALID_SID);
  std::vector<std::string_view> parts;
  std::size_t pos = 2;
  while (true) {
    std::size_t dash = text.find('-', pos);
    parts.push_back(text.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  // At most 17 parts: the revision, the authority and 15 sub-authorities. A doubled or trailing
  // dash yields an empty part, which parse_number rejects.
  if (parts.size() < 2 || parts.size() > 17 || parts[0] != "1") return fail_with(ERROR_INVALID_SID);
  Sid sid;
  std::string_view authority = parts[1];
  // An authority has 48 bits. Decimal is taken up to 32 bits and larger values need hex, the same
  // split that sid_to_string writes.
  bool parsed = authority.size() > 2 && (authority.substr(0, 2) == "0x" || authority.substr(0, 2) == "0X")
                    ? parse_number(authority.substr(2), 0xFFFFFFFFFFFFull, &sid.authority, 16)
                    : parse_number(authority, 0xFFFFFFFFull, &sid.authority);
  if (!parsed) return fail_with(ERROR_INVALID_SID);
  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::uint64_t value = 0;
    if (!parse_number(parts[i], 0xFFFFFFFFull, &value)) return fail_with(ERROR_INVALID_SID);
    sid.sub_authorities.push_back(static_cast<std::uint32_t>(value));
  }
  *out = std::move(sid);
  return true;
}

std::string sid_to_string(const Sid &sid) {
  std::string text = "S-1-";
  // Twelve digits with leading zeros: 0x100000000 is written "0x000100000000".
  if (sid.authority > 0xFFFFFFFFull) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(sid.authority));
    text += hex;
  } else {
    text += std::to_string(sid.authority);
  }
  for (std::uint32_t sub : sid.sub_authorities) text += "-" + std::to_string(sub);
  return text;
}

// Builds S-1-5-80 followed by five numbers, the SHA-1 of the upper-cased name in UTF-16LE, as
// Windows does for service SIDs. Upper-casing gives every spelling of a name the same SID, which
// fits the table's case-blind search.
bool virtual_account_sid(std::string_view service_name, std::string *sid) {
  auto upper = detail::upcase_utf16(service_name);
  if (!upper) return fail_with(ERROR_INVALID_NAME);
  std::string bytes;
  for (char16_t unit : *upper) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
  Sid result{5, {80}};
  for (int i = 0; i < 5; ++i) {
    const unsigned char *p = digest + 4 * i;
    // The 20 digest bytes are read as five little-endian words: 01 02 03 04 becomes 0x04030201,
    // written 67305985.
    result.sub_authorities.push_back(
        static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
  }
  *sid = sid_to_string(result);
  return true;
}

// The virtual table is asked before the ordinary form is built, because ordinary_sid_uid refuses a
// virtual uid and such a SID would not map back.
bool sid_for_uid(std::uint32_t uid, std::string *sid) {
  if (uid == 0) {
    *sid = std::string(kSidLocalSystem);
    return true;
  }
  VirtualAccount account;
  if (find_virtual_account_by_uid(uid, &account)) return virtual_account_sid(account.service_name, sid);
  MachineIdentifier id;
  if (!machine_identifier(&id)) return false;
  *sid = sid_to_string(Sid{5, {21, id.a, id.b, id.c, uid}});
  return true;
}

bool uid_for_sid(std::string_view text, std::uint32_t *uid) {
  Sid sid;
  if (!string_to_sid(text, &sid)) return false;
  if (sid_to_string(sid) == kSidLocalSystem) {
    *uid = 0;
    return true;
  }
  if (ordinary_sid_uid(sid, uid)) return true;
  // A hash cannot be turned back into a name, so each table row is hashed and compared. Six
  // sub-authorities are the 80 and the five digest words.
  if (sid.authority == 5 && sid.sub_authorities.size() == 6 && sid.sub_authorities[0] == 80) {
    std::vector<VirtualAccount> table;
    // An unreadable table keeps its own error, so the caller can tell it from a SID that belongs
    // to nobody.
    if (!read_table(&table)) return false;
    std::string canonical = sid_to_string(sid);
    for (const auto &account : table) {
      std::string candidate;
      if (virtual_account_sid(account.service_name, &candidate) && candidate == canonical) {
        *uid = account.uid;
        return true;
      }
    }
  }
  return fail_with(ERROR_NONE_MAPPED);
}

std::string host_short_name() {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is never offered, so the name stays terminated even
  // when it is cut.
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  std::string text(name);
  std::size_t dot = text.find('.');
  // "web1.example.org" becomes "web1"; a name that is empty or starts with a dot ends as
  // "localhost".
  if (dot != std::string::npos) text.resize(dot);
  return text.empty() ? "localhost" : text;
}

bool lookup_account_sid(std::string_view text, std::string *name, std::string *domain, SidNameUse *use) {
  Sid parsed;
  if (!string_to_sid(text, &parsed)) return false;
  std::string canonical = sid_to_string(parsed);
  // LocalSystem is answered here, so uid 0 is reported as SYSTEM and not by its passwd name.
  for (const auto &known : kWellKnown) {
    if (canonical == known.sid) {
      *name = known.name;
      *domain = known.domain;
      *use = known.use;
      return true;
    }
  }
  std::uint32_t uid = 0;
  if (!uid_for_sid(canonical, &uid)) return false;
  VirtualAccount account;
  if (find_virtual_account_by_uid(uid, &account)) {
    *name = account.service_name;
    *domain = kServiceDomain;
    *use = SidNameUse::kWellKnownGroup;
    return true;
  }
  PasswdEntry entry;
  // An ordinary SID is plain arithmetic on the uid and does not prove that the user exists; passwd
  // decides that.
  if (!passwd_by_uid(uid, &entry)) return fail_with(ERROR_NONE_MAPPED);
  *name = entry.name;
  *domain = host_short_name();
  *use = SidNameUse::kUser;
  return true;
}

bool lookup_account_name(std::string_view account, std::string *sid, std::string *domain, SidNameUse *use) {
  std::string_view wanted_domain;
  std::string_view name = account;
  std::size_t slash = account.find('\\');
  if (slash != std::string_view::npos) {
    wanted_domain = account.substr(0, slash);
    name = account.substr(slash + 1);
  }
  if (name.empty()) return fail_with(ERROR_NONE_MAPPED);
  // A leading backslash is not a bare name: "\Everyone" asks for the empty domain, which in the
  // list above belongs to Everyone alone.
  bool any_domain = slash == std::string_view::npos;
  for (const auto &known : kWellKnown) {
    if (detail::equal_ignoring_case(name, known.name) &&
        (any_domain || detail::equal_ignoring_case(wanted_domain, known.domain))) {
      *sid = known.sid;
      *domain = known.domain;
      *use = known.use;
      return true;
    }
  }
  // For a bare name a virtual account hides a passwd user of the same name; that user is still
  // reached as HOST\name. With the service domain given, the search ends here.
  if (any_domain || detail::equal_ignoring_case(wanted_domain, kServiceDomain)) {
    VirtualAccount virtual_account;
    if (find_virtual_account(name, &virtual_account)) {
      *domain = kServiceDomain;
      *use = SidNameUse::kWellKnownGroup;
      return virtual_account_sid(virtual_account.service_name, sid);
    }
    if (!any_domain) return fail_with(ERROR_NONE_MAPPED);
  }
  std::string host = host_short_name();
  if (!any_domain && !detail::equal_ignoring_case(wanted_domain, host)) return fail_with(ERROR_NONE_MAPPED);
  PasswdEntry entry;
  // Root is not offered under its passwd name, since its SID is LocalSystem's, which the list
  // names SYSTEM.
  if (!passwd_by_name(std::string(name), &entry) || entry.uid == 0) return fail_with(ERROR_NONE_MAPPED);
  if (!sid_for_uid(entry.uid, sid)) return false;
  *domain = host;
  *use = SidNameUse::kUser;
  return true;
}

// A uid without a passwd entry, or one whose groups cannot be read, counts as no administrator.
bool is_administrator_uid(std::uint32_t uid) {
  if (uid == 0) return true;
  PasswdEntry entry;
  std::vector<std::uint32_t> groups;
  return passwd_by_uid(uid, &entry) && detail::group_list(entry, &groups) &&
         detail::has_administrator_group(entry.gid, groups);
}

// Asking again for a name that has an account returns the same account, in its stored spelling,
// and writes nothing.
bool allocate_virtual_account(std::string_view service_name, VirtualAccount *out) {
  if (!valid_service_name(service_name)) return fail_with(ERROR_INVALID_NAME);
  TableLock lock;
  // Taken before the table is read: otherwise two callers could both find the same uid free, and
  // the later rename would drop the earlier row.
  if (!lock.acquire()) return false;
  std::vector<VirtualAccount> table;
  if (!read_table(&table)) return false;
  if (const VirtualAccount *existing = find_by_name(table, service_name)) {
    *out = *existing;
    return true;
  }
  // Takes the lowest free uid: with the first and third taken, the second is given. A released uid
  // can therefore go to another service later.
  for (std::uint32_t uid = kVirtualUidFirst; uid <= kVirtualUidLast; ++uid) {
    bool taken = std::any_of(table.begin(), table.end(), [uid](const auto &a) { return a.uid == uid; });
    PasswdEntry entry;
    // The account's gid equals its uid, so neither may be in use already.
    if (taken || passwd_by_uid(uid, &entry) || detail::group_exists(uid)) continue;
    VirtualAccount account{std::string(service_name), uid, uid};
    table.push_back(account);
    // `out` is filled only after the table is written, so no caller starts using a uid that was
    // not recorded.
    if (!write_table(lock.dir(), table)) return false;
    *out = account;
    return true;
  }
  return fail_with(ERROR_NOT_ENOUGH_MEMORY);
}

bool release_virtual_account(std::string_view service_name) {
  TableLock lock;
  if (!lock.acquire()) return false;
  std::vector<VirtualAccount> table;
  if (!read_table(&table)) return false;
  auto kept = std::remove_if(table.begin(), table.end(), [&](const VirtualAccount &account) {
    return detail::equal_ignoring_case(account.service_name, service_name);
  });
  // Releasing an unknown name succeeds and leaves the file untouched.
  if (kept == table.end()) return true;
  table.erase(kept, table.end());
  return write_table(lock.dir(), table);
}

bool find_virtual_account(std::string_view service_name, VirtualAccount *out) {
  std::vector<VirtualAccount> table;
  if (!read_table(&table)) return false;
  if (const VirtualAccount *found = find_by_name(table, service_name)) {
    *out = *found;
    return true;
  }
  return fail_with(ERROR_NONE_MAPPED);
}

bool find_virtual_account_by_uid(std::uint32_t uid, VirtualAccount *out) {
  // Uids outside the range are answered without opening the table, so sid_for_uid works for
  // ordinary users even when the table is missing or damaged.
  if (uid < kVirtualUidFirst || uid > kVirtualUidLast) return fail_with(ERROR_NONE_MAPPED);
  std::vector<VirtualAccount> table;
  if (!read_table(&table)) return false;
  for (const auto &account : table) {
    if (account.uid == uid) {
      *out = account;
      return true;
    }
  }
  return fail_with(ERROR_NONE_MAPPED);
}

bool list_virtual_accounts(std::vector<VirtualAccount> *out) { return read_table(out); }

}  // namespace platform
