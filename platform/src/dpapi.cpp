#include "platform/dpapi.h"

#include <fcntl.h>
#include <grp.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>

#include "platform/errors.h"
#include "platform/root.h"
#include "unique_fd.h"

namespace platform {
namespace {

constexpr char kKeyFile[] = "machine.key";
constexpr const char *kGroupAddTools[] = {"/usr/sbin/groupadd", "/sbin/groupadd"};
// Beside the account files' own lock (/etc/.pwd.lock), and like it only
// root's: whoever makes a machine-key group holds it, on every system root
// of the machine (they share the account files, and so the group).
constexpr char kGroupCreationLock[] = "/etc/.varko-key-group.lock";
// Left beside the key when it is made: from then on blobs may exist that
// only that key opens, so a lost key must fail loudly instead of being
// replaced by a new one.
constexpr char kIssuedFile[] = "machine.key.issued";
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kScopeMachine = 1;
constexpr std::array<std::uint8_t, 8> kHeader = {'V', 'K', 'D', 'P', kVersion, kScopeMachine, 0, 0};
constexpr std::size_t kOverhead = kHeader.size() + kNonceSize + kTagSize;

using detail::UniqueFd;

// Key material on the stack, wiped when it goes out of scope.
struct MachineKey {
  std::uint8_t bytes[kKeySize];
  ~MachineKey() { sodium_memzero(bytes, sizeof bytes); }
};

std::string key_directory(const MachineKeyLocation &location) {
  if (!location.directory.empty()) return location.directory;
  return root_path("keys");
}

bool read_exact(int fd, std::uint8_t *out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  std::uint8_t extra;
  return ::read(fd, &extra, 1) == 0;
}

bool write_exact(int fd, const std::uint8_t *data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The key file must be root's, a regular file of exactly the key's size,
// and closed to everyone outside root and the machine-key group.
bool key_file_trusted(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_size == static_cast<off_t>(kKeySize) &&
         (st.st_mode & (S_IWGRP | S_IRWXO)) == 0;
}

bool directory_trusted(const struct stat &st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IRWXO)) == 0;
}

// Opens the key directory without following links. When root, makes it
// root:<group> 0750 so that the group can reach the key file, and says which
// group that was: one look-up, so that the directory, the key file and the
// service that reads them all get the same id, also when the group is made
// again with another id meanwhile.
bool open_directory(const MachineKeyLocation &location, UniqueFd *out, std::optional<gid_t> *group) {
  const std::string path = key_directory(location);
  if (path.empty()) return fail_with(ERROR_PATH_NOT_FOUND);
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() && errno == ENOENT && ::geteuid() == 0) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail_with_errno();
    dir.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir.valid()) return fail_with_errno();
  if (::geteuid() == 0) {
    gid_t gid = 0;
    if (!machine_key_group(&gid, location.group)) return false;
    if (::fchown(dir.get(), 0, gid) != 0 || ::fchmod(dir.get(), 0750) != 0) return fail_with_errno();
    *group = gid;
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return fail_with_errno();
  if (!directory_trusted(st)) return fail_with(ERROR_ACCESS_DENIED);
  *out = std::move(dir);
  return true;
}

// With `group` (root), a trusted key file that belongs to another group is
// given to this one, as its directory is: a group made again under a new id
// would otherwise shut every later service start out of the key.
bool load_key(int dir, MachineKey *key, std::optional<gid_t> group) {
  UniqueFd file(::openat(dir, kKeyFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return fail_with_errno();
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail_with_errno();
  if (!key_file_trusted(st)) return fail_with(ERROR_ACCESS_DENIED);
  if (!read_exact(file.get(), key->bytes, kKeySize)) return fail_with(ERROR_INVALID_DATA);
  if (group && st.st_gid != *group && ::fchown(file.get(), 0, *group) != 0) return fail_with_errno();
  return true;
}

// Writes a fresh key under a temporary name and links it into place, so no
// reader ever sees a half-written key and two racing creators end up with
// one key: the loser of the link reads the winner's.
bool create_key(int dir, gid_t gid) {
  char temp[64];
  std::snprintf(temp, sizeof temp, "machine.key.new-%08x", randombytes_random());
  UniqueFd file(::openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return fail_with_errno(ErrnoContext::kCreateFile);
  MachineKey key;
  randombytes_buf(key.bytes, sizeof key.bytes);
  const bool written = write_exact(file.get(), key.bytes, sizeof key.bytes) &&
                       ::fchown(file.get(), 0, gid) == 0 && ::fchmod(file.get(), 0640) == 0 &&
                       ::fsync(file.get()) == 0;
  const bool linked = written && (::linkat(dir, temp, dir, kKeyFile, 0) == 0 || errno == EEXIST);
  const int saved = errno;
  ::unlinkat(dir, temp, 0);
  if (!linked) return fail_with_errno_value(saved, ErrnoContext::kCreateFile);
  UniqueFd issued(::openat(dir, kIssuedFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!issued.valid() || ::fsync(issued.get()) != 0 || ::fsync(dir) != 0) return fail_with_errno();
  return true;
}

// The key that hold_machine_key loaded, in memory that is locked against
// swapping, left out of core dumps and read-only after loading. It lives as
// long as the process and is never freed: threads of the service may seal
// or open records until the very end, also while the process exits, and
// must never find the memory gone under them. It leaves with the process.
struct HeldKey {
  std::string directory;
  std::string group;
  const std::uint8_t *bytes = nullptr;  // sodium_malloc'd, never freed
};

std::atomic<const HeldKey *> &held_key() {
  static std::atomic<const HeldKey *> held{nullptr};
  return held;
}

bool copy_held_key(const MachineKeyLocation &location, MachineKey *key) {
  const HeldKey *held = held_key().load(std::memory_order_acquire);
  if (held == nullptr || held->group != location.group || held->directory != key_directory(location))
    return false;
  std::memcpy(key->bytes, held->bytes, kKeySize);
  return true;
}

// `given`, when asked for (root only), receives the group that the key
// directory and file now belong to.
bool machine_key(const MachineKeyLocation &location, MachineKey *key, gid_t *given = nullptr) {
  if (given == nullptr && copy_held_key(location, key)) return true;
  static std::mutex creation;
  UniqueFd dir;
  std::optional<gid_t> group;
  if (!open_directory(location, &dir, &group)) return false;
  if (given != nullptr) {
    if (!group) return fail_with(ERROR_ACCESS_DENIED);  // only root gives the key its group
    *given = *group;
  }
  if (load_key(dir.get(), key, group)) return true;
  if (get_last_error() != ERROR_FILE_NOT_FOUND || !group) return false;
  std::lock_guard lock(creation);
  if (load_key(dir.get(), key, group)) return true;  // another thread made it meanwhile
  if (::faccessat(dir.get(), kIssuedFile, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    // A key was made here before and is gone: sealed data may depend on it.
    return fail_with(ERROR_FILE_NOT_FOUND);
  }
  return create_key(dir.get(), *group) && load_key(dir.get(), key, group);
}

bool allocate(std::size_t size, DataBlob *output) {
  // Never a null block for an empty result: one byte keeps "success" and
  // "no memory" apart. The global allocator (not malloc) lets a test see
  // whether callers wipe these blocks before they release them.
  auto *data = static_cast<std::uint8_t *>(::operator new(size == 0 ? 1 : size, std::nothrow));
  if (data == nullptr) return fail_with(ERROR_NOT_ENOUGH_MEMORY);
  output->data = data;
  output->size = static_cast<std::uint32_t>(size);
  return true;
}

// groupadd runs as root on behalf of whoever started us: it is found by its
// fixed path, never through the caller's PATH, sees a fixed environment,
// and is let wait while another program holds the account files.
bool add_system_group(const std::string &name, const AccountLockWait &wait) {
  const char *tool = nullptr;
  for (const char *candidate : kGroupAddTools) {
    if (::access(candidate, X_OK) == 0) {
      tool = candidate;
      break;
    }
  }
  if (tool == nullptr) return fail_with(ERROR_FILE_NOT_FOUND);
  auto run = run_account_tool(tool, {"--system", "-f", "--", name}, wait);
  if (!run) return fail_with(run.error());
  if (run->exit_code == 0) return true;
  // The tool's own words say why, where they went when it wrote them
  // itself; the caller learns that the group could not be made, that the
  // account files stayed locked, or that the tool never ended.
  (void)!::write(STDERR_FILENO, run->output.data(), run->output.size());
  if (run->timed_out) return fail_with(ERROR_TIMEOUT);
  return fail_with(run->lock_held ? ERROR_LOCK_VIOLATION : ERROR_NO_SUCH_GROUP);
}

bool find_group(const std::string &name, gid_t *gid) {
  std::array<char, 4096> buffer;
  struct group entry;
  struct group *found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  *gid = found->gr_gid;
  return true;
}

// groupadd looks for the group before it takes the account files' lock and
// then writes its entry over any group of that name: two that make a
// missing group at once both make it, the later under a new id. So one
// maker at a time. The lock file is root's alone: nobody else may hold up
// a service start with it.
bool lock_group_creation(UniqueFd *out) {
  UniqueFd lock(::open(kGroupCreationLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return fail_with_errno();
  struct stat st;
  if (::fstat(lock.get(), &st) != 0) return fail_with_errno();
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0)
    return fail_with(ERROR_ACCESS_DENIED);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail_with_errno();
  }
  *out = std::move(lock);
  return true;
}

}  // namespace

bool machine_key_group(gid_t *gid, const std::string &name, const AccountLockWait &wait) {
  if (find_group(name, gid)) return true;
  if (::geteuid() != 0) return fail_with(ERROR_ACCESS_DENIED);
  UniqueFd lock;
  if (!lock_group_creation(&lock)) return false;
  // Made by another while this one waited: adding it again would give the
  // group a new id under those that already use it.
  if (find_group(name, gid)) return true;
  if (!add_system_group(name, wait)) return false;
  if (!find_group(name, gid)) return fail_with(ERROR_NO_SUCH_GROUP);
  return true;
}

bool crypt_protect_data(const DataBlob &input, std::uint32_t flags, DataBlob *output,
                        const MachineKeyLocation &location) {
  if (output == nullptr || (input.data == nullptr && input.size != 0))
    return fail_with(ERROR_INVALID_PARAMETER);
  if ((flags & CRYPTPROTECT_LOCAL_MACHINE) == 0) return fail_with(ERROR_NOT_SUPPORTED);
  if (input.size > std::numeric_limits<std::uint32_t>::max() - kOverhead)
    return fail_with(ERROR_INVALID_PARAMETER);
  if (sodium_init() < 0) return fail_with(ERROR_NOT_ENOUGH_MEMORY);
  MachineKey key;
  if (!machine_key(location, &key)) return false;
  DataBlob sealed;
  if (!allocate(kOverhead + input.size, &sealed)) return false;
  std::memcpy(sealed.data, kHeader.data(), kHeader.size());
  std::uint8_t *nonce = sealed.data + kHeader.size();
  randombytes_buf(nonce, kNonceSize);
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceSize, &length, input.data, input.size,
                                             kHeader.data(), kHeader.size(), nullptr, nonce, key.bytes);
  *output = sealed;
  return true;
}

bool crypt_unprotect_data(const DataBlob &input, std::uint32_t /*flags*/, DataBlob *output,
                          const MachineKeyLocation &location) {
  if (output == nullptr || (input.data == nullptr && input.size != 0))
    return fail_with(ERROR_INVALID_PARAMETER);
  if (input.size < kOverhead || std::memcmp(input.data, kHeader.data(), kHeader.size()) != 0) {
    return fail_with(ERROR_INVALID_DATA);
  }
  if (sodium_init() < 0) return fail_with(ERROR_NOT_ENOUGH_MEMORY);
  MachineKey key;
  if (!machine_key(location, &key)) return false;
  DataBlob plain;
  if (!allocate(input.size - kOverhead, &plain)) return false;
  const std::uint8_t *nonce = input.data + kHeader.size();
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data, &length, nullptr, nonce + kNonceSize,
                                                 input.size - kHeader.size() - kNonceSize, kHeader.data(),
                                                 kHeader.size(), nonce, key.bytes) != 0) {
    sodium_memzero(plain.data, plain.size);
    local_free(plain.data);
    return fail_with(ERROR_INVALID_DATA);
  }
  *output = plain;
  return true;
}

bool ensure_machine_key(const MachineKeyLocation &location, gid_t *group) {
  MachineKey key;
  return machine_key(location, &key, group);
}

bool hold_machine_key(const MachineKeyLocation &location) {
  static std::mutex holding;
  std::lock_guard lock(holding);
  if (const HeldKey *held = held_key().load()) {
    return held->directory == key_directory(location) && held->group == location.group
               ? true
               : fail_with(ERROR_ALREADY_EXISTS);
  }
  if (sodium_init() < 0) return fail_with(ERROR_NOT_ENOUGH_MEMORY);
  MachineKey key;
  if (!machine_key(location, &key)) return false;
  auto *bytes = static_cast<std::uint8_t *>(sodium_malloc(kKeySize));
  if (bytes == nullptr) return fail_with(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(bytes, key.bytes, kKeySize);
  // Memory that stays writable is not what the service was promised: keep
  // reading the key file instead (sodium_free wipes the copy).
  if (sodium_mprotect_readonly(bytes) != 0) {
    const int saved = errno;
    sodium_free(bytes);
    return fail_with_errno_value(saved);
  }
  held_key().store(new HeldKey{key_directory(location), location.group, bytes}, std::memory_order_release);
  return true;
}

void local_free(void *memory) { ::operator delete(memory); }

}  // namespace platform
