#pragma once
// Access tokens. A token here is a snapshot of one process's credentials,
// read through a pidfd so that a pid reused by another process is never
// mistaken for the one asked about. The Windows view (user SID, elevation,
// elevation type, groups, session, linked token) is derived from it:
//   euid 0 with a login uid L != 0   user SID(L), elevated, type full (2),
//                                    linked token: L's unelevated token
//   euid 0 without a login uid       LocalSystem, elevated, type default (1)
//   other euid, an administrator     SID(euid), type limited (3),
//     (gid 0 or group "sudo")        Administrators deny-only, linked: full
//   other euid                       SID(euid), type default (1)
// Processes running as a virtual service account (which only the service
// manager starts, since only root can take those uids) hold the Service group.
// Functions return false and set the last error on failure.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// TOKEN_GROUPS attribute bits.
inline constexpr std::uint32_t SE_GROUP_MANDATORY = 0x1;
inline constexpr std::uint32_t SE_GROUP_ENABLED_BY_DEFAULT = 0x2;
inline constexpr std::uint32_t SE_GROUP_ENABLED = 0x4;
inline constexpr std::uint32_t SE_GROUP_OWNER = 0x8;
inline constexpr std::uint32_t SE_GROUP_USE_FOR_DENY_ONLY = 0x10;

// TOKEN_ELEVATION_TYPE values.
inline constexpr std::uint32_t kTokenElevationTypeDefault = 1;
inline constexpr std::uint32_t kTokenElevationTypeFull = 2;
inline constexpr std::uint32_t kTokenElevationTypeLimited = 3;

// The kernel's "unset" login uid and audit session id.
inline constexpr std::uint32_t kUnsetId = 0xFFFFFFFFu;

struct Credentials {
  std::uint32_t pid = 0;
  std::uint32_t euid = 0;
  std::uint32_t egid = 0;
  std::vector<std::uint32_t> groups;  // supplementary gids
  std::uint32_t login_uid = kUnsetId;
  std::uint32_t audit_session = kUnsetId;
};

struct TokenGroup {
  std::string sid;
  std::uint32_t attributes = 0;
};

// An owned token handle. A default-constructed token is the null handle.
class Token {
 public:
  // Which side of an elevated/unelevated pair a linked token stands for.
  enum class Role { kProcess, kLinkedLimited, kLinkedFull };

  Token() = default;
  static Token from_credentials(Credentials credentials, Role role = Role::kProcess);

  bool valid() const { return valid_; }
  const Credentials &credentials() const { return credentials_; }
  Role role() const { return role_; }

 private:
  Credentials credentials_;
  Role role_ = Role::kProcess;
  bool valid_ = false;
};

// The token of the calling process.
bool open_process_token(Token *out);
// The token of a process by id, read through a pidfd.
bool open_process_token_for_pid(std::uint32_t pid, Token *out);
// The token of the process a pidfd refers to.
bool open_process_token_for_pidfd(int pidfd, Token *out);
// The token of the process at the other end of a connected Unix socket: the
// identity the kernel recorded at connect (SO_PEERCRED, SO_PEERGROUPS) and
// the login and session ids of that very process (SO_PEERPIDFD, or a pidfd
// checked against the recorded pid and uid where the kernel lacks it).
bool open_socket_peer_token(int socket_fd, Token *out);
// What TokenUser and TokenElevation of that token say, read with only what
// they need: an ordinary user is named by the uid the kernel recorded at
// connect alone; root by the login uid of that very process.
bool socket_peer_user(int socket_fd, std::string *sid, bool *elevated);

// TokenUser as SID text.
bool get_token_user(const Token &token, std::string *sid);
// TokenElevation.
bool get_token_elevation(const Token &token, bool *elevated);
// TokenElevationType (1 default, 2 full, 3 limited).
bool get_token_elevation_type(const Token &token, std::uint32_t *type);
// TokenSessionId: the audit session id; unset counts as session 0.
bool get_token_session_id(const Token &token, std::uint32_t *session);
// TokenGroups.
bool get_token_groups(const Token &token, std::vector<TokenGroup> *groups);
// TokenLinkedToken: the other half of an administrator's pair; a null token
// (and success) when the token has none.
bool get_linked_token(const Token &token, Token *linked);

}  // namespace platform
