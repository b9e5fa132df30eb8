/*
 * Emulates Windows named pipes with Unix stream sockets kept in a "pipe" directory below a given
 * root. A server's pipe name is mapped to a path, then the server joins the listener this process
 * already holds for that path or creates one, with the registry mutex held throughout; the
 * instances share the listener until the last one goes. A client maps its name the same way and
 * connects. Connecting, accepting, reading and writing do not wait: when nothing can be done yet,
 * the caller gets a Win32 code and may try again.
 */
#include "platform/pipe.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "errno_codes.h"

namespace platform {

using detail::code_from_errno;
using detail::last_errno_error;

namespace {

constexpr int kBacklog = 128;
constexpr mode_t kPipeDirMode = 0755;
constexpr mode_t kSocketMode = 0666;

// Folds A to Z only, whatever the locale. It serves the prefix alone, so the rest of a pipe name
// stays case-sensitive.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Win32Result<sockaddr_un> socket_address(const std::filesystem::path &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string &text = path.native();
  // The >= keeps room for the terminating NUL: with Linux's 108-byte sun_path, the longest path is
  // 107 bytes.
  if (text.size() >= sizeof address.sun_path) return win32_error(ERROR_INVALID_NAME);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

UniqueFd new_stream_socket() {
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// Connects without waiting: 0, or the errno of the refusal.
int try_connect(int fd, const sockaddr_un &address) {
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) return 0;
  return errno;
}

// Whether the directory's access list lets anyone but root and the named
// accounts that root granted (service accounts) add or remove entries.
bool writable_by_others(const std::filesystem::path &dir) {
  acl_t acl = ::acl_get_file(dir.c_str(), ACL_TYPE_ACCESS);
  // A list that cannot be read counts as open to others, so the directory is refused.
  if (acl == nullptr) return true;
  bool open_to_others = false;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permissions;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permissions) != 0) {
      open_to_others = true;
      break;
    }
    bool writes = ::acl_get_perm(permissions, ACL_WRITE) == 1;
    // ACL_USER entries pass, since grant_pipe_creation adds those. The mask is not consulted: a
    // group entry with write counts even where the mask cancels it.
    if (writes && (tag == ACL_GROUP_OBJ || tag == ACL_GROUP || tag == ACL_OTHER)) open_to_others = true;
  }
  ::acl_free(acl);
  return open_to_others;
}

// The directory of the sockets: made by root, and trusted only while it is
// root's own, not a link, and writable only by root and granted accounts.
Win32Result<void> ensure_pipe_directory(const std::filesystem::path &dir) {
  if (::geteuid() == 0) {
    // Only a directory made just now gets the chmod. On an existing one, 0755 would set the access
    // list's mask to r-x and so disable the write grants of the service accounts.
    if (::mkdir(dir.c_str(), kPipeDirMode) == 0) {
      // Exact whatever the umask: every account must reach the sockets.
      if (::chmod(dir.c_str(), kPipeDirMode) != 0) return last_errno_error();
    } else if (errno != EEXIST) {
      return last_errno_error();
    }
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return last_errno_error();
  // The group bits of the mode are not tested, because with an access list they show its mask:
  // after a grant the directory reads 0775 although its group has gained nothing. The entries
  // themselves are checked instead.
  if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 002) != 0 || writable_by_others(dir)) {
    return win32_error(ERROR_ACCESS_DENIED);
  }
  return {};
}

// Whether something answers on the socket path. A busy listener is alive.
bool live_listener_at(const sockaddr_un &address) {
  UniqueFd probe = new_stream_socket();
  if (!probe) return false;
  int result = try_connect(probe.get(), address);
  // EAGAIN means the backlog is full, so a server exists. A stale file gives ECONNREFUSED and a
  // missing one ENOENT, and both leave the name free.
  return result == 0 || result == EAGAIN;
}

}  // namespace

class PipeListener {
 public:
  PipeListener(UniqueFd fd, std::filesystem::path path, dev_t device, ino_t inode)
      : fd_(std::move(fd)), path_(std::move(path)), device_(device), inode_(inode) {}
  // A copy's destructor would remove the name while the other object still listens.
  PipeListener(const PipeListener &) = delete;
  PipeListener &operator=(const PipeListener &) = delete;
  // The name goes away with its last instance, as a Windows pipe's does;
  // a socket that another server has put in its place stays.
  ~PipeListener() {
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
      ::unlink(path_.c_str());
    }
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  // Device and inode tell this listener's own socket file from a later one under the same name.
  dev_t device_;
  ino_t inode_;
};

namespace {

std::mutex &registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Keyed by socket path. The weak pointers do not keep a listener alive; an expired entry is
// refilled by the next creation.
std::map<std::string, std::weak_ptr<PipeListener>> &registry() {
  static std::map<std::string, std::weak_ptr<PipeListener>> listeners;
  return listeners;
}

// Binds under a temporary name, sets the mode, listens, then renames over
// the final name, so that a client never finds a socket with the wrong mode
// and a stale file is replaced in one step.
Win32Result<std::shared_ptr<PipeListener>> create_listener(const std::filesystem::path &path) {
  if (auto dir = ensure_pipe_directory(path.parent_path()); !dir) return win32_error(dir.error());
  auto address = socket_address(path);
  if (!address) return win32_error(address.error());
  // The registry knows only this process's listeners, so a server in another process is found by
  // connecting to it.
  if (live_listener_at(*address)) return win32_error(ERROR_ACCESS_DENIED);

  struct stat existing {};
  // Without this check the rename below would silently replace an ordinary file.
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISSOCK(existing.st_mode))
    return win32_error(ERROR_ACCESS_DENIED);

  // For pid 42, "foo" becomes "foo.42.new". Staying in the same directory keeps the rename within
  // one filesystem. A leftover of that name is unlinked first, as bind fails on an existing file.
  std::filesystem::path temporary = path;
  temporary += "." + std::to_string(::getpid()) + ".new";
  auto temporary_address = socket_address(temporary);
  // The suffix can break the length limit although the final path fits: 100 bytes plus
  // ".12345.new" makes 110.
  if (!temporary_address) return win32_error(temporary_address.error());
  ::unlink(temporary.c_str());

  UniqueFd fd = new_stream_socket();
  if (!fd) return last_errno_error();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&*temporary_address), sizeof *temporary_address) !=
      0) {
    return last_errno_error();
  }
  // The caller's errno is turned into `code` before the unlink here can overwrite it.
  auto fail = [&](std::uint32_t code) {
    ::unlink(temporary.c_str());
    return win32_error(code);
  };
  // Connecting needs write permission on the socket file, and bind created it subject to the
  // umask.
  if (::chmod(temporary.c_str(), kSocketMode) != 0) return fail(code_from_errno(errno));
  if (::listen(fd.get(), kBacklog) != 0) return fail(code_from_errno(errno));
  struct stat bound {};
  // Taken before the rename, which keeps the inode. Afterwards the final name could already belong
  // to another server's socket.
  if (::lstat(temporary.c_str(), &bound) != 0) return fail(code_from_errno(errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(code_from_errno(errno));
  return std::make_shared<PipeListener>(std::move(fd), path, bound.st_dev, bound.st_ino);
}

}  // namespace

Win32Result<std::filesystem::path> pipe_socket_path(const std::filesystem::path &root,
                                                    std::string_view pipe_name) {
  if (pipe_name.size() <= kPipePrefix.size() ||
      !ascii_iequal(pipe_name.substr(0, kPipePrefix.size()), kPipePrefix)) {
    return win32_error(ERROR_INVALID_NAME);
  }
  std::string_view leaf = pipe_name.substr(kPipePrefix.size());
  // The leaf must be a single path component, or it could lead out of the directory. The explicit
  // length 3 makes the NUL part of the set.
  if (leaf == "." || leaf == ".." ||
      leaf.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return win32_error(ERROR_INVALID_NAME);
  }
  std::filesystem::path path = root / "pipe" / std::string(leaf);
  // Checked here so that callers can rely on the returned path fitting a socket address.
  if (!socket_address(path)) return win32_error(ERROR_INVALID_NAME);
  return path;
}

// The descriptor is only lent: it is closed with the last instance that shares the listener.
int PipeServerInstance::native_listen_handle() const { return listener_ ? listener_->fd() : -1; }

Win32Result<UniqueFd> PipeServerInstance::duplicate_listen_handle() const {
  if (!listener_) return win32_error(ERROR_INVALID_HANDLE);
  // The copy belongs to the caller and keeps the socket listening after the instances are gone,
  // though their end still removes the name.
  int fd = ::fcntl(listener_->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return last_errno_error();
  return UniqueFd(fd);
}

Win32Result<UniqueFd> PipeServerInstance::accept_client() const {
  if (!listener_) return win32_error(ERROR_INVALID_HANDLE);
  // An accepted socket does not inherit these flags from the listener on Linux. Instances of one
  // pipe share a queue, so whichever calls first gets the next client.
  int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return win32_error(ERROR_PIPE_LISTENING);
    return last_errno_error();
  }
  return UniqueFd(fd);
}

Win32Result<PipeServerInstance> create_pipe_instance(const std::filesystem::path &root,
                                                     std::string_view pipe_name, bool first_instance) {
  auto path = pipe_socket_path(root, pipe_name);
  if (!path) return win32_error(path.error());
  // Held from lookup to registration, so that two threads cannot both create a listener for one
  // name.
  std::lock_guard lock(registry_mutex());
  // Inserts an empty entry for a new name. If creation fails it stays empty, and the next attempt
  // starts afresh.
  auto &slot = registry()[path->native()];
  if (auto existing = slot.lock()) {
    if (first_instance) return win32_error(ERROR_ACCESS_DENIED);
    return PipeServerInstance(std::move(existing));
  }
  auto listener = create_listener(*path);
  if (!listener) return win32_error(listener.error());
  // Must come before the move below, which empties the pointer.
  slot = *listener;
  return PipeServerInstance(std::move(*listener));
}

Win32Result<UniqueFd> open_pipe_client(const std::filesystem::path &root, std::string_view pipe_name) {
  auto path = pipe_socket_path(root, pipe_name);
  if (!path) return win32_error(path.error());
  // Needs no check, as pipe_socket_path has already tried this conversion.
  auto address = socket_address(*path);
  UniqueFd fd = new_stream_socket();
  if (!fd) return last_errno_error();
  int result = try_connect(fd.get(), *address);
  if (result == 0) return fd;
  // A socket file without a server is a pipe with no instance (2); a full
  // backlog is every instance busy (231).
  return win32_error(code_from_errno(result, ErrnoContext::kPipeConnect));
}

Win32Result<void> grant_pipe_creation(const std::filesystem::path &root, uid_t account) {
  if (::geteuid() != 0) return win32_error(ERROR_ACCESS_DENIED);
  if (account == 0) return {};
  std::filesystem::path dir = root / "pipe";
  if (auto made = ensure_pipe_directory(dir); !made) return made;
  acl_t acl = ::acl_get_file(dir.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return last_errno_error();
  // Replaces an existing entry of the account, adds one otherwise.
  acl_entry_t entry;
  bool found = false;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    auto *qualifier = static_cast<uid_t *>(::acl_get_qualifier(entry));
    // On a match the loop stops with `entry` still at the account's entry, which the chain below
    // then rewrites.
    found = qualifier != nullptr && *qualifier == account;
    if (qualifier != nullptr) ::acl_free(qualifier);
    if (found) break;
  }
  acl_permset_t permissions;
  // The chain stops at the first failure, leaving its errno. Recalculating the mask is what makes
  // the write permission effective; the directory changes only in the last call.
  bool built = (found || (::acl_create_entry(&acl, &entry) == 0 && ::acl_set_tag_type(entry, ACL_USER) == 0 &&
                          ::acl_set_qualifier(entry, &account) == 0)) &&
               ::acl_get_permset(entry, &permissions) == 0 && ::acl_clear_perms(permissions) == 0 &&
               ::acl_add_perm(permissions, ACL_READ) == 0 && ::acl_add_perm(permissions, ACL_WRITE) == 0 &&
               ::acl_add_perm(permissions, ACL_EXECUTE) == 0 && ::acl_set_permset(entry, permissions) == 0 &&
               ::acl_calc_mask(&acl) == 0 && ::acl_set_file(dir.c_str(), ACL_TYPE_ACCESS, acl) == 0;
  // Reads errno before acl_free can change it.
  auto error = built ? Win32Result<void>() : last_errno_error();
  ::acl_free(acl);
  return error;
}

namespace {

pid_t peer_process_id(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel recorded these credentials when the connection was made, or for a server when it
  // called listen. A process that merely accepts on a duplicated handle is therefore not the one
  // reported.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return 0;
  if (length != sizeof credentials || credentials.pid <= 0) return 0;
  return credentials.pid;
}

}  // namespace

bool pipe_client_waiting(int listen_socket) {
  pollfd waiting{listen_socket, POLLIN, 0};
  // POLLIN is tested because an error on the descriptor also makes poll return 1. Another acceptor
  // may still take the client first.
  return ::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0;
}

Win32Result<std::size_t> read_pipe_now(int socket, std::span<std::byte> into) {
  for (;;) {
    const ssize_t got = ::recv(socket, into.data(), into.size(), MSG_DONTWAIT);
    // Zero means the peer has closed its end, or that `into` is empty.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return win32_error(ERROR_IO_PENDING);
    return last_errno_error();
  }
}

Win32Result<std::size_t> write_pipe_now(int socket, std::span<const std::span<const std::byte>> pieces) {
  // Keeps the fixed array below from overflowing.
  if (pieces.size() > kMostWritePieces) return win32_error(ERROR_INVALID_PARAMETER);
  iovec vectors[kMostWritePieces];
  for (std::size_t i = 0; i < pieces.size(); ++i)
    vectors[i] = iovec{const_cast<std::byte *>(pieces[i].data()), pieces[i].size()};
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = pieces.size();
  for (;;) {
    const ssize_t sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    // May be less than the total: for pieces of 4 and 100 bytes, 60 means the first and 56 bytes
    // of the second. The caller sends the rest.
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return win32_error(ERROR_IO_PENDING);
    // MSG_NOSIGNAL turns the SIGPIPE for a closed peer into this error.
    if (errno == EPIPE) return win32_error(ERROR_NO_DATA);
    return last_errno_error();
  }
}

pid_t pipe_server_process_id(int client_socket) { return peer_process_id(client_socket); }

pid_t pipe_client_process_id(int server_socket) { return peer_process_id(server_socket); }

}  // namespace platform
