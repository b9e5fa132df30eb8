/*
 * Decides which directory serves as the system root, refuses one that someone other than root
 * could alter, and hands out paths and the machine identifier below it. initialize_layer picks the
 * root from the environment or the default, checks each component from "/" down, lets a root
 * process fill in missing directories and files, and then publishes the result under root_mutex.
 * system_root runs that on first use if nobody has, so callers need no set-up call, and an empty
 * string tells them that no root is available. root_path and machine_identifier build on
 * system_root.
 */
#include "platform/root.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "unique_fd.h"

namespace platform {
namespace {

std::mutex root_mutex;
// Never destroyed: threads that seal or open records may still ask for the
// root while the process exits.
std::string &current_root = *new std::string;  // guarded by root_mutex
// Set after a failed try as well as a good one: true with an empty current_root means that no root
// could be had.
bool attempted = false;                        // guarded by root_mutex
// The identifier is made once with its root and never changes, so it is
// read once per root; every SID of an ordinary account needs it.
std::string &identified_root = *new std::string;  // guarded by root_mutex
MachineIdentifier identified{};                   // guarded by root_mutex

constexpr const char *kMachineIdFile = "machine-id";

// Paths are relative to the root. mkdir makes one level at a time, so in the table a parent has to
// come before its children.
struct SkeletonDir {
  const char *path;
  mode_t mode;
};

// Keys are kept from everyone but root until the key store widens the mode
// for the machine-key group itself.
constexpr SkeletonDir kSkeleton[] = {
    {"drives", 0755},
    {"drives/C", 0755},
    {"drives/C/ProgramData", 0755},
    {"drives/C/Program Files", 0755},
    {"drives/C/Windows", 0755},
    {"drives/C/Users", 0755},
    {"pipe", 0755},
    {"services", 0755},
    {"keys", 0700},
    {"registry", 0755},
};

std::string unsafe_text(const std::string &component, const char *why) {
  return "系统根目录不安全：" + component + why;
}

// An entry that already exists keeps its mode, so a mode widened after creation survives the next
// start.
bool make_directory(const std::string &path, mode_t mode, std::string *error_text) {
  if (::mkdir(path.c_str(), mode) == 0) {
    // The umask must not narrow or widen what the layer decides.
    if (::chmod(path.c_str(), mode) == 0) return true;
  } else if (errno == EEXIST) {
    return true;
  }
  *error_text = "无法创建系统根目录结构：" + path;
  return fail_with_errno();
}

std::string format_identifier(const MachineIdentifier &id) {
  return std::to_string(id.a) + "-" + std::to_string(id.b) + "-" + std::to_string(id.c) + "\n";
}

// Reads back what format_identifier writes: "12-7-9\n" gives {12, 7, 9}. A zero part, a number
// beyond 32 bits, a missing part or trailing text is refused, and *out is then left untouched.
bool parse_identifier(std::string_view text, MachineIdentifier *out) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::uint32_t parts[3];
  const char *p = text.data();
  const char *end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '-') return false;
      ++p;
    }
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc() || next == p || parts[i] == 0) return false;
    p = next;
  }
  if (p != end) return false;
  *out = {parts[0], parts[1], parts[2]};
  return true;
}

bool create_machine_identifier(const std::string &root, std::string *error_text) {
  detail::UniqueFd dir(::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir.valid()) {
    *error_text = "无法打开系统根目录：" + root;
    return fail_with_errno();
  }
  struct stat st;
  if (::fstatat(dir.get(), kMachineIdFile, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  MachineIdentifier id;
  do {
    std::uint32_t words[3];
    if (::getrandom(words, sizeof words, 0) != static_cast<ssize_t>(sizeof words)) {
      *error_text = "无法生成计算机标识";
      return fail_with_errno();
    }
    // Drawn again while any part is zero, since parse_identifier refuses a zero.
    id = {words[0], words[1], words[2]};
  } while (id.a == 0 || id.b == 0 || id.c == 0);
  // EEXIST means another process made the file after the look above; its identifier stands and
  // this one is dropped.
  if (!detail::write_new_file(dir.get(), kMachineIdFile, format_identifier(id), 0644) && errno != EEXIST) {
    *error_text = "无法写入计算机标识";
    return fail_with_errno();
  }
  return true;
}

bool create_skeleton(const std::string &root, std::string *error_text) {
  for (const SkeletonDir &dir : kSkeleton) {
    if (!make_directory(root + "/" + dir.path, dir.mode, error_text)) return false;
  }
  if (!create_machine_identifier(root, error_text)) return false;
  // The account table starts empty; the service manager fills it. Every
  // start comes here: one that finds the table writes nothing, so that a
  // start killed here leaves no temporary file behind.
  detail::UniqueFd dir(::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (dir.valid() && ::fstatat(dir.get(), "accounts", &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (!dir.valid() || (!detail::write_new_file(dir.get(), "accounts", "", 0644) && errno != EEXIST)) {
    *error_text = "无法创建账号表";
    return fail_with_errno();
  }
  return true;
}

bool choose_root(std::string *root, std::string *error_text) {
  // secure_getenv yields null in a set-user-ID program, so there the caller's environment cannot
  // choose the root.
  const char *variable = ::secure_getenv(std::string(kSystemRootVariable).c_str());
  // A variable that is set but empty does not fall back to the default: check_root_directory
  // refuses the empty path.
  if (variable != nullptr) {
    *root = variable;
    while (root->size() > 1 && root->back() == '/') root->pop_back();
    return check_root_directory(*root, error_text);
  }
  *root = std::string(kDefaultSystemRoot);
  // Only the default root is created on demand; a root named by the variable must already exist.
  if (::geteuid() == 0 && ::access(root->c_str(), F_OK) != 0 && !make_directory(*root, 0755, error_text)) {
    return false;
  }
  return check_root_directory(*root, error_text);
}

}  // namespace

static bool check_directory_component(const std::string &prefix, std::string *error_text) {
  struct stat st;
  // lstat does not follow links, so a symbolic link fails the directory test below even when its
  // target would pass.
  if (::lstat(prefix.c_str(), &st) != 0) {
    *error_text = "系统根目录不存在：" + prefix;
    return fail_with_errno();
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
    *error_text = unsafe_text(prefix, " 不是 root 拥有的目录");
    return fail_with(ERROR_ACCESS_DENIED);
  }
  // The sticky bit earns no exception: a directory of mode 1777 is refused, and with it every root
  // beneath it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error_text = unsafe_text(prefix, " 可被组或其他用户写入");
    return fail_with(ERROR_ACCESS_DENIED);
  }
  return true;
}

bool check_root_directory(const std::string &path, std::string *error_text) {
  if (path.size() < 2 || path.front() != '/') {
    *error_text = "系统根目录必须是绝对路径：" + path;
    return fail_with(ERROR_INVALID_PARAMETER);
  }
  // "/" itself first, then each component down to the root.
  if (!check_directory_component("/", error_text)) return false;
  std::string prefix;
  std::size_t pos = 0;
  // For "/a/b" the passes check "/a" and then "/a/b". A doubled or trailing slash gives an empty
  // component and is refused.
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos + 1);
    if (next == std::string::npos) next = path.size();
    std::string component = path.substr(pos + 1, next - pos - 1);
    if (component.empty() || component == "." || component == "..") {
      *error_text = "系统根目录必须是规范的绝对路径：" + path;
      return fail_with(ERROR_INVALID_PARAMETER);
    }
    prefix += "/" + component;
    if (!check_directory_component(prefix, error_text)) return false;
    pos = next;
  }
  return true;
}

bool initialize_layer(std::string *error_text) {
  std::string root;
  if (!choose_root(&root, error_text)) return false;
  if (::geteuid() == 0 && !create_skeleton(root, error_text)) return false;
  // The file system work is done before the lock is taken, and a failure above leaves an earlier
  // root in force.
  std::lock_guard lock(root_mutex);
  current_root = root;
  attempted = true;
  // Forces machine_identifier to read the file again, even if the root is the same as before.
  identified_root.clear();
  return true;
}

std::string system_root() {
  {
    std::lock_guard lock(root_mutex);
    if (attempted) return current_root;
  }
  // The lock is released by now because initialize_layer takes the same mutex, which is not
  // recursive.
  std::string ignored;
  if (!initialize_layer(&ignored)) {
    std::lock_guard lock(root_mutex);
    // Later calls return at once instead of trying again; an explicit initialize_layer can still
    // supply a root.
    attempted = true;
  }
  std::lock_guard lock(root_mutex);
  return current_root;
}

std::string root_path(std::string_view relative) {
  std::string root = system_root();
  // Without a root the result stays empty; adding the slash would turn it into a path in the
  // host's own tree.
  if (root.empty()) return root;
  root += "/";
  root += relative;
  return root;
}

bool machine_identifier(MachineIdentifier *out) {
  std::string root = system_root();
  if (root.empty()) return fail_with(ERROR_FILE_NOT_FOUND);
  {
    std::lock_guard lock(root_mutex);
    if (identified_root == root) {
      *out = identified;
      return true;
    }
  }
  detail::UniqueFd dir(::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir.valid()) return fail_with_errno();
  std::string text;
  // The longest text format_identifier makes is 33 bytes: three ten-digit numbers, two dashes and
  // a newline.
  if (!detail::read_small_file(dir.get(), kMachineIdFile, &text, 64)) return fail_with_errno();
  if (!parse_identifier(text, out)) return fail_with(ERROR_INVALID_DATA);
  std::lock_guard lock(root_mutex);
  // The file was read without the lock, so the root may have changed meanwhile; the identifier is
  // cached only if it still belongs to the current one.
  if (current_root == root) {
    identified_root = root;
    identified = *out;
  }
  return true;
}

}  // namespace platform
