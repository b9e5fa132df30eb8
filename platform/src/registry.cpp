/*
 * Keeps each registry hive as one JSON file and carries out key and value operations on it.
 * Nothing is cached: an operation that needs the contents finds the hive's directory, reads the
 * whole file and works on that copy. Changes go through change_hive, which holds a lock from
 * before the read until after the new file has been moved into place. Readers take no lock; they
 * see the old file or the new one, because the move replaces it in one step. An opened key is just
 * a hive, a path and access bits, so later calls look the path up again and may find it deleted.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/accounts.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/token.h"
#include "registry_hive.h"
#include "unicode.h"
#include "unique_fd.h"

namespace platform {
namespace {

using detail::format_hive;
using detail::Hive;
using detail::Key;
using detail::parse_hive;
using detail::UniqueFd;
using detail::Value;

// Where a hive's files are: its directory, and the base name of its files.
struct HiveFiles {
  UniqueFd directory;
  std::string base;
  // The owner its files are given (a user's hive belongs to the user).
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0644;
};

// The machine hive keeps the root owner and 0644 defaults of HiveFiles. A user's hive takes its
// owner from the profile directory itself, and its files are private to that owner.
ErrorCode open_hive_files(const RegistryHive &hive, HiveFiles *out) {
  if (hive.machine()) {
    std::string dir = root_path("registry");
    if (dir.empty()) return ERROR_PATH_NOT_FOUND;
    // An O_PATH descriptor only anchors the later openat, unlinkat and renameat calls. It can't be
    // synced, which is why write_hive opens the directory once more.
    out->directory.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out->directory.valid()) return error_from_errno(errno);
    out->base = "HKLM";
    return 0;
  }
  FileHandle profile;
  if (!open_path(hive.profile(), &profile)) return get_last_error();
  struct stat st;
  if (::fstat(profile.native(), &st) != 0) return error_from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  out->directory.reset(profile.release());
  out->base = "NTUSER";
  out->uid = st.st_uid;
  out->gid = st.st_gid;
  out->mode = 0600;
  return 0;
}

// An empty path gives no parts, and a doubled backslash gives an empty part. A trailing backslash
// is dropped silently: both "A" and "A\" give one part, so valid_key_path has to test for it.
std::vector<std::string> split_key_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool same_name(std::string_view a, std::string_view b) { return a == b || detail::equal_ignoring_case(a, b); }

// Whether `path` is `prefix` (or, with `or_below`, lies under it).
bool key_matches(std::string_view path, std::string_view prefix, bool or_below) {
  // Whole parts are compared, not characters: with or_below, "Software\App" lies under "SOFTWARE"
  // (two parts against one, the first equal but for case), while "Software2" does not.
  auto a = split_key_path(path), b = split_key_path(prefix);
  if (or_below ? a.size() < b.size() : a.size() != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (!same_name(a[i], b[i])) return false;
  }
  return true;
}

// The result points into hive.keys, so it must not be used after a key is added or erased.
Key *find_key(Hive &hive, std::string_view path) {
  for (Key &key : hive.keys) {
    if (key_matches(key.path, path, false)) return &key;
  }
  return nullptr;
}

Value *find_value(Key &key, std::string_view name) {
  for (Value &value : key.values) {
    if (same_name(value.name, name)) return &value;
  }
  return nullptr;
}

// The empty path, meaning the hive's root, is valid. Leading, doubled and trailing backslashes are
// refused, as is a part that can't be converted to UTF-16.
bool valid_key_path(std::string_view path) {
  for (const std::string &part : split_key_path(path)) {
    if (part.empty() || !detail::utf8_to_utf16(part)) return false;
  }
  return path.empty() || path.back() != '\\';
}

// A hive's own file: regular, one name only, owned by the hive's owner. A
// user's profile may hold anything, hard links to other accounts' files too.
bool is_own_file(const HiveFiles &files, const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == files.uid;
}

// The lock file beside the hive: made anew, or an existing one that is the
// hive's own; never a file reached through a link.
ErrorCode open_lock_file(const HiveFiles &files, const std::string &name, UniqueFd *out) {
  int dir = files.directory.get();
  // O_EXCL separates the two cases: only a file created here is given the hive's owner. If the
  // name exists, even as a symbolic link, this fails with EEXIST and the second open decides,
  // refusing a link through O_NOFOLLOW.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, files.mode));
  if (fd.valid()) {
    if (::fchown(fd.get(), files.uid, files.gid) != 0) return error_from_errno(errno);
  } else {
    if (errno != EEXIST) return error_from_errno(errno);
    fd.reset(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return error_from_errno(errno);
    struct stat st;
    // The check is on the open descriptor rather than the name, so it describes the very file that
    // will be locked.
    if (::fstat(fd.get(), &st) != 0 || !is_own_file(files, st)) return ERROR_ACCESS_DENIED;
  }
  *out = std::move(fd);
  return 0;
}

// A missing file reads as an empty hive, so a new hive needs no setup: its first change writes the
// file.
ErrorCode read_hive(const HiveFiles &files, Hive *out) {
  std::string name = files.base + ".json";
  // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO;
  // is_own_file then rejects it.
  UniqueFd fd(::openat(files.directory.get(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      *out = Hive{};
      return 0;
    }
    return error_from_errno(errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return error_from_errno(errno);
  if (!is_own_file(files, st) || static_cast<std::size_t>(st.st_size) > detail::kMaxHiveSize)
    return ERROR_BADDB;
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error_from_errno(errno);
    if (n == 0) break;
    // Checked again while reading, since the file may have grown after fstat.
    if (text.size() + static_cast<std::size_t>(n) > detail::kMaxHiveSize) return ERROR_BADDB;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return parse_hive(text, out);
}

// Writes the whole hive to a pending file, syncs it and renames it over the real one. If a step
// before the rename fails, the old hive stays as it was, and a leftover pending file is removed by
// the next write or by reg_discard_interrupted_change.
ErrorCode write_hive(const HiveFiles &files, const Hive &hive) {
  std::string pending = files.base + ".pending", target = files.base + ".json";
  int dir = files.directory.get();
  // Always a file of our own: whatever a user left under the pending name
  // (a link to another file among them) is removed, never written through.
  if (::unlinkat(dir, pending.c_str(), 0) != 0 && errno != ENOENT) return error_from_errno(errno);
  UniqueFd fd(
      ::openat(dir, pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, files.mode));
  if (!fd.valid()) return error_from_errno(errno, ErrnoContext::kCreateFile);
  // The mode is set again because the umask may have taken bits from it at creation: with a umask
  // of 077, 0644 would become 0600.
  if (::fchmod(fd.get(), files.mode) != 0 || ::fchown(fd.get(), files.uid, files.gid) != 0)
    return error_from_errno(errno);
  std::string text = format_hive(hive);
  std::size_t done = 0;
  // A write may take only part of the text, so the loop goes on from what is done.
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? ERROR_DISK_FULL : error_from_errno(errno);
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the real name on
  // an incomplete file.
  if (::fsync(fd.get()) != 0) return error_from_errno(errno);
  if (::renameat(dir, pending.c_str(), dir, target.c_str()) != 0) return error_from_errno(errno);
  // Syncing the directory makes the rename itself durable. A failure here is reported although the
  // new contents are already in place.
  UniqueFd sync(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!sync.valid() || ::fsync(sync.get()) != 0) return error_from_errno(errno);
  return 0;
}

// Shared by the whole process and atomic, so it can be set while other threads wait. Each wait
// reads it once, at its start.
std::atomic<std::chrono::milliseconds::rep> lock_limit_ms{10'000};

// A user owns the lock file of their own hive and could hold its lock for
// ever; a privileged writer of that hive gives up after the limit instead of
// hanging.
ErrorCode lock_within_limit(int fd) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_limit_ms.load());
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return error_from_errno(errno);
    // Tested after a failed try, so even a limit of zero makes one attempt.
    if (std::chrono::steady_clock::now() >= until) return ERROR_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The hive's lock, held until `out` goes.
ErrorCode lock_hive(const HiveFiles &files, UniqueFd *out) {
  // The lock is on a file of its own because write_hive replaces the .json file: a lock on the old
  // one would not hold off a process that opens its replacement.
  if (ErrorCode code = open_lock_file(files, files.base + ".lock", out)) return code;
  return lock_within_limit(out->get());
}

// Runs one change under the hive's lock: read, change, write whole.
template <class Change>
ErrorCode change_hive(const RegistryHive &which, Change change) {
  HiveFiles files;
  if (ErrorCode code = open_hive_files(which, &files)) return code;
  // Declared outside the steps below so that it is released only on return, after write_hive has
  // finished.
  UniqueFd lock;
  if (ErrorCode code = lock_hive(files, &lock)) return code;
  Hive hive;
  if (ErrorCode code = read_hive(files, &hive)) return code;
  bool changed = false;
  if (ErrorCode code = change(hive, &changed)) return code;
  // A change that alters nothing leaves the file untouched, and one that fails has only altered
  // the copy in memory.
  return changed ? write_hive(files, hive) : 0;
}

ErrorCode load(const RegistryHive &which, Hive *hive) {
  HiveFiles files;
  if (ErrorCode code = open_hive_files(which, &files)) return code;
  return read_hive(files, hive);
}

// An empty side adds no separator, so joining the root with "A" gives "A", not "\A".
std::string join_key(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "\\" + std::string(b);
}

}  // namespace

// An empty sub_key opens the root without reading the hive. For other keys the result carries the
// path as spelled in the hive, not as the caller typed it.
ErrorCode reg_open_key(const RegistryHive &hive, std::string_view sub_key, std::uint32_t access,
                       RegistryKey *out) {
  if (!valid_key_path(sub_key)) return ERROR_INVALID_PARAMETER;
  // The requested rights are recorded in the key, and later calls check against them. The view
  // flag is dropped because it is not a right.
  RegistryKey key{hive, std::string(sub_key), access & ~KEY_WOW64_64KEY};
  if (!sub_key.empty()) {
    Hive loaded;
    if (ErrorCode code = load(hive, &loaded)) return code;
    Key *found = find_key(loaded, sub_key);
    if (!found) return ERROR_FILE_NOT_FOUND;
    key.path = found->path;
  }
  *out = std::move(key);
  return 0;
}

// Creates the missing parents too, each as its own entry ahead of its children. If the whole path
// exists, nothing is written and the call still succeeds.
ErrorCode reg_create_key(const RegistryHive &hive, std::string_view sub_key, std::uint32_t access,
                         RegistryKey *out) {
  if (!valid_key_path(sub_key) || sub_key.empty()) return ERROR_INVALID_PARAMETER;
  std::string stored;
  ErrorCode code = change_hive(hive, [&](Hive &h, bool *changed) -> ErrorCode {
    std::string path;
    for (const std::string &part : split_key_path(sub_key)) {
      path = join_key(path, part);
      if (Key *found = find_key(h, path)) {
        // Continues with the stored spelling: if "Software" exists, creating "SOFTWARE\App" adds
        // "Software\App".
        path = found->path;
        continue;
      }
      h.keys.push_back(Key{path, {}});
      *changed = true;
    }
    stored = path;
    return 0;
  });
  if (code != 0) return code;
  *out = RegistryKey{hive, stored, access & ~KEY_WOW64_64KEY};
  return 0;
}

ErrorCode reg_query_value(const RegistryKey &key, std::string_view name, std::uint32_t buffer_size,
                          std::uint32_t *type, std::vector<std::uint8_t> *data) {
  if ((key.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  Hive hive;
  if (ErrorCode code = load(key.hive, &hive)) return code;
  Key *found = key.path.empty() ? nullptr : find_key(hive, key.path);
  // The root has no entry and so no values. For another path, a missing entry means the key was
  // deleted after it was opened.
  if (!found) return key.path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  Value *value = find_value(*found, name);
  if (!value) return ERROR_FILE_NOT_FOUND;
  // Neither output is touched when the data doesn't fit.
  if (value->data.size() > buffer_size) return ERROR_MORE_DATA;
  *type = value->type;
  *data = value->data;
  return 0;
}

ErrorCode reg_set_value(const RegistryKey &key, std::string_view name, std::uint32_t type,
                        const std::vector<std::uint8_t> &data) {
  if ((key.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (key.path.empty() || !detail::utf8_to_utf16(name)) return ERROR_INVALID_PARAMETER;
  return change_hive(key.hive, [&](Hive &hive, bool *changed) -> ErrorCode {
    Key *found = find_key(hive, key.path);
    if (!found) return ERROR_KEY_DELETED;
    // Replacing a value keeps the spelling its name was first stored with; only type and data
    // change.
    if (Value *value = find_value(*found, name)) {
      value->type = type;
      value->data = data;
    } else {
      found->values.push_back(Value{std::string(name), type, data});
    }
    *changed = true;
    return 0;
  });
}

ErrorCode reg_delete_value(const RegistryKey &key, std::string_view name) {
  if ((key.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return change_hive(key.hive, [&](Hive &hive, bool *changed) -> ErrorCode {
    Key *found = key.path.empty() ? nullptr : find_key(hive, key.path);
    if (!found) return ERROR_KEY_DELETED;
    for (auto it = found->values.begin(); it != found->values.end(); ++it) {
      if (same_name(it->name, name)) {
        // Erasing invalidates the iterator, so the loop must end here.
        found->values.erase(it);
        *changed = true;
        return 0;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

ErrorCode reg_delete_tree(const RegistryKey &key, std::string_view sub_key) {
  if ((key.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (!valid_key_path(sub_key) || sub_key.empty()) return ERROR_INVALID_PARAMETER;
  std::string target = join_key(key.path, sub_key);
  return change_hive(key.hive, [&](Hive &hive, bool *changed) -> ErrorCode {
    // The order decides the error: a vanished parent key is reported as deleted, a missing target
    // under it as not found.
    if (!key.path.empty() && !find_key(hive, key.path)) return ERROR_KEY_DELETED;
    if (!find_key(hive, target)) return ERROR_FILE_NOT_FOUND;
    // Keys are a flat list, so descendants must be removed by path. Deleting "A\B" also removes
    // "A\B\C" but keeps "A\Bc".
    std::erase_if(hive.keys, [&](const Key &k) { return key_matches(k.path, target, true); });
    *changed = true;
    return 0;
  });
}

// Removes only the pending file, so the hive stays at its last completed change. A hive whose
// directory doesn't exist has nothing to discard and counts as success.
ErrorCode reg_discard_interrupted_change(const RegistryHive &which) {
  HiveFiles files;
  if (ErrorCode code = open_hive_files(which, &files))
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? 0 : code;
  UniqueFd lock;
  if (ErrorCode code = lock_hive(files, &lock)) return code;
  // Held, the lock means no writer is between its pending file and the move.
  const std::string pending = files.base + ".pending";
  if (::unlinkat(files.directory.get(), pending.c_str(), 0) != 0 && errno != ENOENT)
    return error_from_errno(errno);
  return 0;
}

// Goes from the process token to its SID, then to the account name and that account's profile
// path. A SID that can't be looked up, or isn't a user's, gives ERROR_FILE_NOT_FOUND.
ErrorCode reg_current_user_hive(RegistryHive *out) {
  Token token;
  std::string sid;
  if (!open_process_token(&token) || !get_token_user(token, &sid)) return get_last_error();
  std::string name;
  std::string domain;
  SidNameUse use{};
  if (!lookup_account_sid(sid, &name, &domain, &use) || use != SidNameUse::kUser) {
    return ERROR_FILE_NOT_FOUND;
  }
  *out = RegistryHive::current_user(user_profile_path(name));
  return 0;
}

void set_registry_lock_limit(std::chrono::milliseconds limit) { lock_limit_ms.store(limit.count()); }

}  // namespace platform
