/*
 * Works out who a process or a socket peer is, from /proc, pidfds and socket options, and answers
 * the questions Windows programs ask of a token. The open functions collect a Credentials value
 * and wrap it with Token::from_credentials; the get functions interpret that snapshot, which does
 * not follow later changes of the process. A pidfd is held while /proc is read, so that a reused
 * pid is not taken for the process meant. get_linked_token derives the elevated or limited
 * counterpart, and the role it records there steers later answers.
 */
#include "platform/token.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/accounts.h"
#include "platform/errors.h"
#include "proc_text.h"
#include "unique_fd.h"
#include "unix_accounts.h"

#ifndef SO_PEERPIDFD
// For headers that lack the constant. A kernel that does not know the option fails the getsockopt
// call, and open_socket_peer_token then falls back to the plain pid.
#define SO_PEERPIDFD 77
#endif

namespace platform {
namespace {

// Gives -1 with errno set on failure. The descriptor belongs to the caller, who puts it in a
// UniqueFd.
int pidfd_open_raw(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool process_alive(int pidfd) {
  // Signal 0 delivers nothing and just tests whether the process can be signalled. EPERM still
  // proves that it exists; other errors count as gone.
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) return true;
  return errno == EPERM;
}

bool read_id_file(int proc_dir, const char *name, std::uint32_t *out) {
  std::string text;
  if (!detail::read_small_file(proc_dir, name, &text, 64)) {
    // Kernels built without audit have no such files: the id is unset.
    if (errno == ENOENT) {
      *out = kUnsetId;
      return true;
    }
    return false;
  }
  return detail::parse_u32(text, out);
}

// The /proc directory of `pid`, checked afterwards through its pidfd: the
// process was alive all along, so the directory is its.
detail::UniqueFd open_proc_dir(std::uint32_t pid, int pidfd) {
  std::string path = "/proc/" + std::to_string(pid);
  detail::UniqueFd proc_dir(::open(path.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!proc_dir.valid()) {
    fail_with_errno();
    return proc_dir;
  }
  // The order matters. If the process is still alive after the open, its pid cannot have passed to
  // another one before it; checking first would leave a gap between the check and the open.
  if (!process_alive(pidfd)) {
    fail_with(ERROR_INVALID_PARAMETER);
    return detail::UniqueFd();
  }
  return proc_dir;
}

bool read_login_ids(int proc_dir, Credentials *credentials) {
  if (!read_id_file(proc_dir, "loginuid", &credentials->login_uid) ||
      !read_id_file(proc_dir, "sessionid", &credentials->audit_session)) {
    return fail_with(ERROR_INVALID_DATA);
  }
  return true;
}

// Reads the credentials of `pid` from its /proc directory.
bool read_credentials(std::uint32_t pid, int pidfd, Credentials *out) {
  detail::UniqueFd proc_dir = open_proc_dir(pid, pidfd);
  if (!proc_dir.valid()) return false;
  std::string status;
  if (!detail::read_small_file(proc_dir.get(), "status", &status, 1 << 16)) return fail_with_errno();
  auto ids = detail::status_ids(status);
  if (!ids) return fail_with(ERROR_INVALID_DATA);
  // Filled locally, so a failure halfway leaves *out untouched.
  Credentials credentials;
  credentials.pid = pid;
  credentials.euid = ids->effective_uid;
  credentials.egid = ids->effective_gid;
  credentials.groups = std::move(ids->groups);
  if (!read_login_ids(proc_dir.get(), &credentials)) return false;
  *out = std::move(credentials);
  return true;
}

bool pid_of_pidfd(int pidfd, std::uint32_t *pid) {
  std::string name = "/proc/self/fdinfo/" + std::to_string(pidfd);
  std::string text;
  if (!detail::read_small_file(AT_FDCWD, name.c_str(), &text, 1 << 14)) return fail_with_errno();
  std::string_view value = detail::status_field(text, "Pid");
  // Signed because the field can hold -1. from_chars does not skip white space, so the padding
  // after the field name is stripped first.
  std::int64_t signed_pid = 0;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), signed_pid);
  (void)end;
  // -1 marks a process that has already exited, 0 one outside our pid space.
  if (ec != std::errc() || signed_pid <= 0) return fail_with(ERROR_INVALID_PARAMETER);
  *pid = static_cast<std::uint32_t>(signed_pid);
  return true;
}

// Tells who could be an administrator, not who is acting as one: a member of the group counts here
// without being root. Callers that need the difference look at euid first.
bool credentials_are_administrator(const Credentials &c) {
  return c.euid == 0 || detail::has_administrator_group(c.egid, c.groups);
}

// A login as root itself counts as no login user, as there is no separate unelevated user behind
// it. The user, the elevation type and the linked token of a root process all depend on this.
bool has_login_user(const Credentials &c) { return c.login_uid != kUnsetId && c.login_uid != 0; }

bool is_service_account(std::uint32_t uid) {
  VirtualAccount account;
  return find_virtual_account_by_uid(uid, &account);
}

// The unelevated credentials of the user L behind an elevated process.
bool user_credentials(std::uint32_t uid, const Credentials &elevated, Credentials *out) {
  // The groups come from the account database, because those of the elevated process need not be
  // the user's own. A failed lookup of either kind is reported as a missing logon session.
  detail::PasswdEntry user;
  std::vector<std::uint32_t> groups;
  if (!detail::passwd_by_uid(uid, &user) || !detail::group_list(user, &groups)) {
    return fail_with(ERROR_NO_SUCH_LOGON_SESSION);
  }
  Credentials c;
  c.pid = elevated.pid;
  c.euid = uid;
  c.egid = user.gid;
  c.groups = std::move(groups);
  // Login uid and session are carried over, so the limited token reports the same session as the
  // elevated one.
  c.login_uid = elevated.login_uid;
  c.audit_session = elevated.audit_session;
  *out = std::move(c);
  return true;
}

}  // namespace

Token Token::from_credentials(Credentials credentials, Role role) {
  Token token;
  token.credentials_ = std::move(credentials);
  token.role_ = role;
  token.valid_ = true;
  return token;
}

bool open_process_token(Token *out) {
  return open_process_token_for_pid(static_cast<std::uint32_t>(::getpid()), out);
}

bool open_process_token_for_pid(std::uint32_t pid, Token *out) {
  if (pid == 0) return fail_with(ERROR_INVALID_PARAMETER);
  // Opened before /proc is read, so that open_proc_dir has something to check the directory
  // against.
  detail::UniqueFd pidfd(pidfd_open_raw(static_cast<pid_t>(pid)));
  if (!pidfd.valid()) return fail_with_errno();
  Credentials credentials;
  if (!read_credentials(pid, pidfd.get(), &credentials)) return false;
  *out = Token::from_credentials(std::move(credentials));
  return true;
}

// The pidfd stays the caller's and is not closed here. It is used twice: to learn the pid, and to
// confirm that the directory opened under that pid belongs to the same process.
bool open_process_token_for_pidfd(int pidfd, Token *out) {
  std::uint32_t pid = 0;
  if (!pid_of_pidfd(pidfd, &pid)) return false;
  Credentials credentials;
  if (!read_credentials(pid, pidfd, &credentials)) return false;
  *out = Token::from_credentials(std::move(credentials));
  return true;
}

bool open_socket_peer_token(int socket_fd, Token *out) {
  struct ucred peer {};
  socklen_t length = sizeof peer;
  // The kernel recorded these ids when the connection was made, so they describe the peer as it
  // was then, even if it has changed its user since.
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return fail_with_errno();
  // Without a pid, as on a socket that has no peer, there is no process to look up.
  if (peer.pid <= 0) return fail_with(ERROR_INVALID_HANDLE);
  int raw = -1;
  length = sizeof raw;
  detail::UniqueFd pidfd;
  // The kernel's pidfd refers to the peer process itself, while one opened from the pid refers to
  // whichever process has that number now. This is why the second case below gets an extra check.
  bool kernel_pidfd = ::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &raw, &length) == 0 && raw >= 0;
  // In both cases the descriptor is new to this process, and the UniqueFd closes it on every
  // return.
  pidfd.reset(kernel_pidfd ? raw : pidfd_open_raw(peer.pid));
  if (!pidfd.valid()) return fail_with_errno();
  Credentials credentials;
  if (kernel_pidfd) {
    // The user and groups come from the socket below: of the process only
    // its login ids are read (its status text is costly to produce).
    credentials.pid = static_cast<std::uint32_t>(peer.pid);
    detail::UniqueFd proc_dir = open_proc_dir(credentials.pid, pidfd.get());
    if (!proc_dir.valid() || !read_login_ids(proc_dir.get(), &credentials)) return false;
  } else {
    if (!read_credentials(static_cast<std::uint32_t>(peer.pid), pidfd.get(), &credentials)) return false;
    // Without the kernel's own pidfd the pid may name a newer process; one
    // that does not even run as the recorded user is certainly not the peer.
    if (credentials.euid != peer.uid) return fail_with(ERROR_ACCESS_DENIED);
  }
  // The socket's ids take precedence over those the fallback read from /proc.
  credentials.euid = peer.uid;
  credentials.egid = peer.gid;
  // 64 entries are a first guess. When they are too few, the call fails with ERANGE and puts the
  // needed size in length: for 100 groups of 4 bytes that is 400, so the list grows to 100 and the
  // call is repeated.
  std::vector<gid_t> groups(64);
  length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0 && errno == ERANGE) {
    groups.resize(length / sizeof(gid_t));
    length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0)
      return fail_with_errno();
  } else if (length > groups.size() * sizeof(gid_t)) {
    return fail_with(ERROR_INVALID_DATA);
  }
  // After a successful call length is the number of bytes filled in, so 12 bytes leave 3 groups.
  groups.resize(length / sizeof(gid_t));
  credentials.groups.assign(groups.begin(), groups.end());
  *out = Token::from_credentials(std::move(credentials));
  return true;
}

bool socket_peer_user(int socket_fd, std::string *sid, bool *elevated) {
  struct ucred peer {};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return fail_with_errno();
  if (peer.pid <= 0) return fail_with(ERROR_INVALID_HANDLE);
  *elevated = peer.uid == 0;
  // For a user other than root the uid alone decides the SID, just as in get_token_user, so /proc
  // need not be read. For root the login uid matters, and that takes the full token.
  if (peer.uid != 0) return sid_for_uid(peer.uid, sid);
  Token token;
  return open_socket_peer_token(socket_fd, &token) && get_token_user(token, sid);
}

bool get_token_user(const Token &token, std::string *sid) {
  if (!token.valid()) return fail_with(ERROR_INVALID_HANDLE);
  const Credentials &c = token.credentials();
  // An elevated process is reported as the person who logged in: euid 0 with login uid 1000 gives
  // the SID of 1000, while euid 0 without a login user gives that of uid 0.
  if (c.euid == 0 && has_login_user(c)) return sid_for_uid(c.login_uid, sid);
  return sid_for_uid(c.euid, sid);
}

bool get_token_elevation(const Token &token, bool *elevated) {
  if (!token.valid()) return fail_with(ERROR_INVALID_HANDLE);
  *elevated = token.credentials().euid == 0;
  return true;
}

bool get_token_elevation_type(const Token &token, std::uint32_t *type) {
  if (!token.valid()) return fail_with(ERROR_INVALID_HANDLE);
  // Root with login uid 1000 is Full, and root without a login user is Default. User 1000 is
  // Limited as a member of the administrator group and Default otherwise. A kLinkedLimited token
  // is Limited even without that membership, because an elevated token stands opposite it.
  const Credentials &c = token.credentials();
  if (c.euid == 0) {
    *type = has_login_user(c) ? kTokenElevationTypeFull : kTokenElevationTypeDefault;
  } else if (token.role() == Token::Role::kLinkedLimited || credentials_are_administrator(c)) {
    *type = kTokenElevationTypeLimited;
  } else {
    *type = kTokenElevationTypeDefault;
  }
  return true;
}

bool get_token_session_id(const Token &token, std::uint32_t *session) {
  if (!token.valid()) return fail_with(ERROR_INVALID_HANDLE);
  // A process outside any login session is reported in session 0, where Windows runs its services.
  std::uint32_t id = token.credentials().audit_session;
  *session = id == kUnsetId ? 0 : id;
  return true;
}

bool get_token_groups(const Token &token, std::vector<TokenGroup> *groups) {
  if (!token.valid()) return fail_with(ERROR_INVALID_HANDLE);
  const Credentials &c = token.credentials();
  constexpr std::uint32_t kEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
  std::vector<TokenGroup> out;
  out.push_back({std::string(kSidEveryone), kEnabled});
  if (c.euid == 0) {
    out.push_back({std::string(kSidAdministrators), kEnabled | SE_GROUP_OWNER});
  } else if (token.role() == Token::Role::kLinkedLimited || credentials_are_administrator(c)) {
    // Deny-only means that the group counts when a deny entry names it but grants nothing, which
    // is how Windows shows an administrator who is not elevated.
    out.push_back({std::string(kSidAdministrators), SE_GROUP_USE_FOR_DENY_ONLY});
  }
  out.push_back({std::string(kSidUsers), kEnabled});
  // Root is left out even before the lookup, so the service group goes to virtual accounts alone.
  if (c.euid != 0 && is_service_account(c.euid)) out.push_back({std::string(kSidService), kEnabled});
  out.push_back({std::string(kSidAuthenticatedUsers), kEnabled});
  *groups = std::move(out);
  return true;
}

bool get_linked_token(const Token &token, Token *linked) {
  if (!token.valid()) return fail_with(ERROR_INVALID_HANDLE);
  const Credentials &c = token.credentials();
  if (c.euid == 0) {
    // Having no counterpart is not an error: the call succeeds and hands back a default Token, as
    // it does at the end for an ordinary user.
    if (!has_login_user(c)) {
      *linked = Token();
      return true;
    }
    Credentials user;
    if (!user_credentials(c.login_uid, c, &user)) return false;
    *linked = Token::from_credentials(std::move(user), Token::Role::kLinkedLimited);
    return true;
  }
  if (token.role() == Token::Role::kLinkedLimited || credentials_are_administrator(c)) {
    // Describes the same user as root without changing the ids of a real process. The pid and
    // session stay, and the old euid becomes the login uid: from user 1000 comes euid 0 with login
    // uid 1000, for which get_token_user still names 1000 and the elevation type is Full. Asking
    // that token for its counterpart leads back to user 1000.
    Credentials full = c;
    full.euid = 0;
    full.egid = 0;
    full.groups = {0};
    full.login_uid = c.euid;
    *linked = Token::from_credentials(std::move(full), Token::Role::kLinkedFull);
    return true;
  }
  *linked = Token();
  return true;
}

}  // namespace platform
