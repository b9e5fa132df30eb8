/*
 * Translates between Windows security descriptors and POSIX owners, groups and ACLs, working on
 * open handles. Reading turns the access ACL into allow entries and a directory's default ACL into
 * inherit-only ones. Writing first resolves the whole descriptor into two permission maps, and
 * only then changes the owner, the access ACL and the default ACL, in that order. Failures return
 * false with the reason in the thread's last error.
 */
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "platform/accounts.h"
#include "platform/errors.h"
#include "platform/security.h"

namespace platform {
namespace {

constexpr std::string_view kUnixGroupPrefix = "S-1-22-2-";
constexpr std::string_view kCreatorOwner = "S-1-3-0";
constexpr std::string_view kCreatorGroup = "S-1-3-1";

// The libacl file calls take a path, and this link leads to the object the descriptor has open,
// even if its name has since been changed. It needs /proc to be mounted.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Sole owner of a libacl allocation. Copying is deleted because two holders would free the same
// ACL twice.
class AclHolder {
 public:
  explicit AclHolder(acl_t acl) : acl_(acl) {}
  ~AclHolder() {
    if (acl_ != nullptr) acl_free(acl_);
  }
  AclHolder(const AclHolder &) = delete;
  AclHolder &operator=(const AclHolder &) = delete;
  acl_t get() const { return acl_; }

 private:
  acl_t acl_;
};

std::uint32_t rights_of(bool read, bool write, bool execute, bool directory) {
  std::uint32_t mask = 0;
  if (read) mask |= kFileReadRights;
  // Write permission on a POSIX directory also allows removing its entries, so directories get
  // FILE_DELETE_CHILD as well.
  if (write) mask |= kFileWriteRights | (directory ? FILE_DELETE_CHILD : 0);
  if (execute) mask |= kFileExecuteRights;
  return mask;
}

struct Perms {
  bool read = false;
  bool write = false;
  bool execute = false;
};

// Takes one octal digit of a mode: 5 gives read and execute without write.
Perms perms_of_mode(unsigned bits) { return {(bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0}; }

Perms perms_of_entry(acl_entry_t entry) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return {};
  // acl_get_perm returns 1 for present, 0 for absent and -1 for an error, so comparing with 1
  // counts an error as not granted.
  return {acl_get_perm(set, ACL_READ) == 1, acl_get_perm(set, ACL_WRITE) == 1,
          acl_get_perm(set, ACL_EXECUTE) == 1};
}

Perms cut(Perms perms, Perms mask) {
  return {perms.read && mask.read, perms.write && mask.write, perms.execute && mask.execute};
}

void add_ace(std::vector<Ace> *list, const std::string &sid, Perms perms, bool directory,
             std::uint8_t flags) {
  std::uint32_t mask = rights_of(perms.read, perms.write, perms.execute, directory);
  // An empty permission set yields no entry at all, so a file with mode 0640 and no ACL support is
  // listed with two entries, for owner and group.
  if (mask != 0) list->push_back({ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid});
}

// Turns one ACL (access or default) into allow entries.
bool entries_of_acl(acl_t acl, const std::string &owner_sid, const std::string &group_sid, bool directory,
                    std::uint8_t flags, std::vector<Ace> *out) {
  struct Item {
    acl_tag_t tag;
    std::uint32_t qualifier;
    Perms perms;
  };
  // Entries are collected first and converted in a second pass, because the mask limits other
  // entries and its value must be known before any of them is written out. Without a mask entry
  // the full initial value leaves them unchanged.
  std::vector<Item> items;
  Perms mask{true, true, true};
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return fail_with_errno();
    std::uint32_t qualifier = 0;
    // Only named users and groups carry an id. libacl returns it as an allocated copy, which has
    // to be freed here.
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void *q = acl_get_qualifier(entry);
      if (q == nullptr) return fail_with_errno();
      qualifier = *static_cast<std::uint32_t *>(q);
      acl_free(q);
    }
    if (tag == ACL_MASK) {
      mask = perms_of_entry(entry);
      continue;
    }
    items.push_back({tag, qualifier, perms_of_entry(entry)});
  }
  for (const Item &item : items) {
    std::string sid;
    Perms perms = item.perms;
    switch (item.tag) {
      // The mask never limits the owner or the other class; it does limit the owning group and all
      // named entries. A named user with read and write under a read-only mask is therefore
      // reported with read alone.
      case ACL_USER_OBJ:
        sid = owner_sid;
        break;
      case ACL_GROUP_OBJ:
        sid = group_sid;
        perms = cut(perms, mask);
        break;
      case ACL_USER:
        if (!sid_for_uid(item.qualifier, &sid)) return false;
        perms = cut(perms, mask);
        break;
      case ACL_GROUP:
        if (!sid_for_gid(item.qualifier, &sid)) return false;
        perms = cut(perms, mask);
        break;
      case ACL_OTHER:
        sid = kSidAuthenticatedUsers;
        break;
      default:
        return fail_with(ERROR_INVALID_ACL);
    }
    add_ace(out, sid, perms, directory, flags);
  }
  return true;
}

bool is_not_supported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Where a SID lands in a POSIX ACL.
struct Target {
  acl_tag_t tag = ACL_UNDEFINED_TAG;
  std::uint32_t qualifier = 0;
};

bool gid_for_sid(std::string_view sid, std::uint32_t *gid) {
  if (sid == kSidAdministrators || sid == kSidLocalSystem) {
    *gid = 0;
    return true;
  }
  // S-1-22-2-1000 parses to the sub-authorities 2 and 1000, so the gid is the second one.
  // Requiring exactly two rejects a longer SID that merely shares the prefix.
  if (sid.substr(0, kUnixGroupPrefix.size()) == kUnixGroupPrefix) {
    Sid parsed;
    if (!string_to_sid(sid, &parsed) || parsed.sub_authorities.size() != 2)
      return fail_with(ERROR_INVALID_SID);
    *gid = parsed.sub_authorities[1];
    return true;
  }
  std::uint32_t uid = 0;
  VirtualAccount account;
  if (uid_for_sid(sid, &uid) && find_virtual_account_by_uid(uid, &account)) {
    *gid = account.gid;
    return true;
  }
  return fail_with(ERROR_INVALID_SID);
}

// Chooses the ACL slot for a SID. An id equal to the file's owner or group goes to the object
// entry, another id to a named entry: with group 100, S-1-22-2-100 becomes ACL_GROUP_OBJ and
// S-1-22-2-200 becomes ACL_GROUP with 200. The creator SIDs are matched only for a default ACL,
// where the object entries stand for the owner and group of the future child.
bool target_of(std::string_view sid, std::uint32_t owner, std::uint32_t group, bool inheritable,
               Target *out) {
  if (sid == kSidEveryone || sid == kSidAuthenticatedUsers || sid == kSidUsers) {
    out->tag = ACL_OTHER;
    return true;
  }
  if (inheritable && sid == kCreatorOwner) {
    out->tag = ACL_USER_OBJ;
    return true;
  }
  if (inheritable && sid == kCreatorGroup) {
    out->tag = ACL_GROUP_OBJ;
    return true;
  }
  std::uint32_t id = 0;
  if (sid == kSidAdministrators || sid.substr(0, kUnixGroupPrefix.size()) == kUnixGroupPrefix) {
    if (!gid_for_sid(sid, &id)) return false;
    *out = id == group ? Target{ACL_GROUP_OBJ, 0} : Target{ACL_GROUP, id};
    return true;
  }
  if (!uid_for_sid(sid, &id)) return fail_with(ERROR_NOT_SUPPORTED);
  *out = id == owner ? Target{ACL_USER_OBJ, 0} : Target{ACL_USER, id};
  return true;
}

using PermsByTarget = std::map<std::pair<int, std::uint32_t>, Perms>;

// One matching bit is enough for each permission. FILE_APPEND_DATA alone becomes plain write,
// since POSIX has no separate append permission.
Perms perms_of_rights(std::uint32_t mask) {
  return {(mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0,
          (mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0,
          (mask & (FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_ALL)) != 0};
}

bool build_acl(const PermsByTarget &targets, acl_t *out) {
  // Room for the given targets plus up to three added object entries and a mask; two named users
  // make 2 + 4 = 6.
  acl_t acl = acl_init(static_cast<int>(targets.size() + 4));
  if (acl == nullptr) return fail_with_errno();
  PermsByTarget all = targets;
  // A valid POSIX ACL needs owner, group and other entries. try_emplace adds a missing one with no
  // permissions and leaves an existing one as it is.
  all.try_emplace({ACL_USER_OBJ, 0});
  all.try_emplace({ACL_GROUP_OBJ, 0});
  all.try_emplace({ACL_OTHER, 0});
  bool named = false;
  for (const auto &[key, perms] : all) {
    acl_entry_t entry;
    acl_permset_t set;
    if (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, key.first) != 0) {
      acl_free(acl);
      return fail_with_errno();
    }
    if (key.first == ACL_USER || key.first == ACL_GROUP) {
      named = true;
      std::uint32_t qualifier = key.second;
      acl_set_qualifier(entry, &qualifier);
    }
    acl_get_permset(entry, &set);
    acl_clear_perms(set);
    if (perms.read) acl_add_perm(set, ACL_READ);
    if (perms.write) acl_add_perm(set, ACL_WRITE);
    if (perms.execute) acl_add_perm(set, ACL_EXECUTE);
  }
  // Named entries make a mask mandatory. The calculated mask is the union of the group and named
  // permissions, so it cuts none of them.
  if (named && acl_calc_mask(&acl) != 0) {
    acl_free(acl);
    return fail_with_errno();
  }
  *out = acl;
  return true;
}

}  // namespace

bool sid_for_gid(std::uint32_t gid, std::string *sid) {
  if (gid == 0) {
    *sid = kSidAdministrators;
    return true;
  }
  VirtualAccount account;
  // The gid is looked up as if it were a uid, and the account counts only if its own gid matches.
  // This finds accounts whose uid and gid are the same number.
  if (find_virtual_account_by_uid(gid, &account) && account.gid == gid) {
    return virtual_account_sid(account.service_name, sid);
  }
  *sid = std::string(kUnixGroupPrefix) + std::to_string(gid);
  return true;
}

bool get_file_security(const FileHandle &handle, SecurityDescriptor *out) {
  struct stat st;
  if (::fstat(handle.native(), &st) != 0) return fail_with_errno();
  if (S_ISLNK(st.st_mode)) return fail_with(ERROR_NOT_SUPPORTED);
  SecurityDescriptor descriptor;
  std::string owner, group;
  if (!sid_for_uid(st.st_uid, &owner) || !sid_for_gid(st.st_gid, &group)) return false;
  descriptor.owner = owner;
  descriptor.group = group;
  descriptor.dacl_present = true;
  const bool directory = S_ISDIR(st.st_mode);
  const std::string path = proc_fd_path(handle.native());
  AclHolder access(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (access.get() == nullptr) {
    // A filesystem without ACLs still has mode bits, so those are used instead: 0750 splits into
    // 7, 5 and 0. Any other error ends the call, and the output is left untouched.
    if (!is_not_supported(errno)) return fail_with_errno();
    add_ace(&descriptor.dacl, owner, perms_of_mode((st.st_mode >> 6) & 7), directory, 0);
    add_ace(&descriptor.dacl, group, perms_of_mode((st.st_mode >> 3) & 7), directory, 0);
    add_ace(&descriptor.dacl, std::string(kSidAuthenticatedUsers), perms_of_mode(st.st_mode & 7), directory,
            0);
  } else if (!entries_of_acl(access.get(), owner, group, directory, 0, &descriptor.dacl)) {
    return false;
  }
  if (directory) {
    AclHolder defaults(acl_get_file(path.c_str(), ACL_TYPE_DEFAULT));
    if (defaults.get() == nullptr && !is_not_supported(errno)) return fail_with_errno();
    constexpr std::uint8_t kInheritOnly = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE;
    // The object entries of a default ACL are reported under the creator SIDs, which target_of
    // maps back to the same entries when the descriptor is written.
    if (defaults.get() != nullptr &&
        !entries_of_acl(defaults.get(), std::string(kCreatorOwner), std::string(kCreatorGroup), directory,
                        kInheritOnly, &descriptor.dacl)) {
      return false;
    }
  }
  *out = std::move(descriptor);
  return true;
}

bool set_file_security(const FileHandle &handle, const SecurityDescriptor &descriptor) {
  struct stat st;
  if (::fstat(handle.native(), &st) != 0) return fail_with_errno();
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail_with(ERROR_NOT_SUPPORTED);
  const bool directory = S_ISDIR(st.st_mode);
  // The current ids stand in for an owner or group the descriptor lacks. Both must be final before
  // the entries are read, because target_of compares each SID with them.
  std::uint32_t owner = st.st_uid;
  std::uint32_t group = st.st_gid;
  if (descriptor.owner) {
    if (*descriptor.owner == kSidAdministrators) {
      owner = 0;
    } else if (!uid_for_sid(*descriptor.owner, &owner)) {
      return fail_with(ERROR_INVALID_OWNER);
    }
  }
  if (descriptor.group && !gid_for_sid(*descriptor.group, &group)) return false;
  PermsByTarget access, defaults;
  if (descriptor.dacl_null) access[{ACL_OTHER, 0}] = {true, true, true};
  for (const Ace &ace : descriptor.dacl) {
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE) return fail_with(ERROR_NOT_SUPPORTED);
    // One entry can feed both maps: on a directory, inherit flags without INHERIT_ONLY_ACE grant
    // access here and to new children. On a regular file the inherit flags add nothing.
    const bool inheritable = directory && (ace.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != 0;
    const bool applies_here = (ace.flags & INHERIT_ONLY_ACE) == 0;
    Perms perms = perms_of_rights(ace.mask);
    Target target;
    if (applies_here) {
      if (!target_of(ace.sid, owner, group, false, &target)) return false;
      Perms &p = access[{target.tag, target.qualifier}];
      // Several SIDs can share a slot, so permissions are added up: read for kSidEveryone and
      // write for kSidUsers give read and write on ACL_OTHER.
      p = {p.read || perms.read, p.write || perms.write, p.execute || perms.execute};
    }
    if (inheritable) {
      if (!target_of(ace.sid, owner, group, true, &target)) return false;
      Perms &p = defaults[{target.tag, target.qualifier}];
      p = {p.read || perms.read, p.write || perms.write, p.execute || perms.execute};
    }
  }
  // This is the first change to the file, so a descriptor with a deny entry or an unmappable SID
  // is refused before anything is altered.
  if (::fchownat(handle.native(), "", owner, group, AT_EMPTY_PATH) != 0) return fail_with_errno();
  if (!descriptor.dacl_present) return true;
  const std::string path = proc_fd_path(handle.native());
  acl_t built = nullptr;
  if (!build_acl(access, &built)) return false;
  AclHolder access_acl(built);
  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access_acl.get()) != 0) return fail_with_errno();
  if (!directory) return true;
  // With no inheritable entries the old default ACL has to go, or new children would keep
  // receiving it.
  if (defaults.empty()) {
    if (acl_delete_def_file(path.c_str()) != 0 && !is_not_supported(errno)) return fail_with_errno();
    return true;
  }
  if (!build_acl(defaults, &built)) return false;
  AclHolder default_acl(built);
  if (acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, default_acl.get()) != 0) return fail_with_errno();
  return true;
}

bool create_directory_with_security(std::string_view windows_path, const SecurityDescriptor &descriptor) {
  FileHandle parent;
  std::string name;
  if (!open_parent(windows_path, &parent, &name)) return false;
  // Mode 0 grants no permissions until the descriptor is applied. An already existing directory
  // fails here, before the cleanup below could remove it.
  if (::mkdirat(parent.native(), name.c_str(), 0) != 0) return fail_with_errno();
  FileHandle created;
  if (open_path_at(parent, name, &created) && set_file_security(created, descriptor)) return true;
  // The code is saved before the cleanup and stored again afterwards, so the caller learns why the
  // open or the descriptor failed.
  ErrorCode code = get_last_error();
  ::unlinkat(parent.native(), name.c_str(), AT_REMOVEDIR);
  return fail_with(code);
}

}  // namespace platform
