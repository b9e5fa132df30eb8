/*
 * Reads facts about an account from a process token, a connected pipe or the service account's
 * name, and reports SIDs as text. The token functions go through token_information, which fills
 * the one field that belongs to the requested kind, and then narrow its result to a single value.
 * SIDs are parsed and printed again before they are returned or compared, so that equal accounts
 * give equal text. Failures mostly carry the platform's last error.
 */
#include "windows/token_identity.h"

#include "common/windows_error.h"
#include "platform/accounts.h"
#include "platform/errors.h"

namespace windows {
namespace {

// Reads the last error at the moment of the call, so it has to follow the failed call directly,
// before another platform call can replace the code.
common::Error with_last_error(std::string_view text) {
  return common::fail(common::with_windows_error(text, platform::get_last_error()));
}

// A token this process cannot even size stands for Windows' failed length
// query; any other failure for the failed read.
common::Error read_failure() {
  return platform::get_last_error() == platform::ERROR_INVALID_HANDLE ? with_last_error("无法查询令牌")
                                                                      : with_last_error("无法读取令牌");
}

}  // namespace

common::Result<TokenInformation> token_information(const platform::Token &token, TokenInformationClass kind) {
  if (!token.valid()) {
    // No platform read has run yet, so the code is set here; otherwise the message would show
    // whatever error was left from earlier.
    platform::set_last_error(platform::ERROR_INVALID_HANDLE);
    return with_last_error("无法查询令牌");
  }
  TokenInformation info;
  info.kind = kind;
  bool elevated = false;
  // Starts as false so that a kind matching no case ends as a failed read instead of returning an
  // empty result.
  bool read = false;
  switch (kind) {
    case TokenInformationClass::kUser:
      read = platform::get_token_user(token, &info.user_sid);
      break;
    case TokenInformationClass::kGroups:
      read = platform::get_token_groups(token, &info.groups);
      break;
    case TokenInformationClass::kSessionId:
      read = platform::get_token_session_id(token, &info.value);
      break;
    case TokenInformationClass::kElevationType:
      read = platform::get_token_elevation_type(token, &info.value);
      break;
    case TokenInformationClass::kLinkedToken:
      read = platform::get_linked_token(token, &info.linked);
      break;
    case TokenInformationClass::kElevation:
      read = platform::get_token_elevation(token, &elevated);
      // Elevation arrives as a bool but is stored as 1 or 0 in the numeric field shared with the
      // session id and elevation type; token_identity turns it back with a test against zero.
      info.value = elevated ? 1 : 0;
      break;
  }
  if (!read) return read_failure();
  return info;
}

common::Result<TokenIdentity> token_identity(const platform::Token &token) {
  auto user = token_information(token, TokenInformationClass::kUser);
  if (!user) return std::move(user).take_error();
  platform::Sid sid;
  if (!platform::string_to_sid(user->user_sid, &sid)) return with_last_error("无法读取用户 SID");
  auto elevation = token_information(token, TokenInformationClass::kElevation);
  if (!elevation) return std::move(elevation).take_error();
  return TokenIdentity{platform::sid_to_string(sid), elevation->value != 0};
}

common::Result<TokenIdentity> process_identity() {
  platform::Token token;
  if (!platform::open_process_token(&token)) return with_last_error("无法查询进程身份");
  return token_identity(token);
}

// Read for every connection: only what names the caller, no more.
common::Result<TokenIdentity> pipe_client_identity(int connected_pipe) {
  // User and elevation come from one query on the socket, so no token is opened for the caller.
  std::string user;
  bool elevated = false;
  if (!platform::socket_peer_user(connected_pipe, &user, &elevated))
    return with_last_error("无法验证管道调用方");
  platform::Sid sid;
  if (!platform::string_to_sid(user, &sid)) return with_last_error("无法读取用户 SID");
  return TokenIdentity{platform::sid_to_string(sid), elevated};
}

common::Result<bool> token_has_group(const platform::Token &token, std::string_view sid) {
  auto groups = token_information(token, TokenInformationClass::kGroups);
  if (!groups) return std::move(groups).take_error();
  for (const platform::TokenGroup &group : groups->groups) {
    platform::Sid parsed;
    // An unreadable group SID fails the whole query instead of counting as no match, since false
    // would claim the group is absent. Groups after the first match aren't parsed.
    if (!platform::string_to_sid(group.sid, &parsed)) return with_last_error("无法读取令牌组 SID");
    // Compared as text, so the caller must pass the SID in the same form that sid_to_string
    // prints.
    if (platform::sid_to_string(parsed) == sid) return true;
  }
  return false;
}

common::Result<std::uint32_t> token_session_id(const platform::Token &token) {
  auto info = token_information(token, TokenInformationClass::kSessionId);
  if (!info) return std::move(info).take_error();
  return info->value;
}

common::Result<std::uint32_t> token_elevation_type(const platform::Token &token) {
  auto info = token_information(token, TokenInformationClass::kElevationType);
  if (!info) return std::move(info).take_error();
  return info->value;
}

common::Result<platform::Token> linked_token(const platform::Token &token) {
  auto info = token_information(token, TokenInformationClass::kLinkedToken);
  if (!info) return std::move(info).take_error();
  // A successful read may still leave no usable token; this stops an invalid one from reaching the
  // caller. A valid one is moved out, and the caller then owns it.
  if (!info->linked.valid()) return common::fail("管理员关联的普通权限令牌不可用");
  return std::move(info->linked);
}

common::Result<std::string> service_account_sid() {
  std::string sid_text, domain;
  platform::SidNameUse use;
  // The lookup also fills the domain and the kind of account, but only the SID is used.
  if (!platform::lookup_account_name(SERVICE_ACCOUNT_NAME, &sid_text, &domain, &use)) {
    return with_last_error("无法定位服务账号");
  }
  platform::Sid sid;
  if (!platform::string_to_sid(sid_text, &sid)) return with_last_error("无法转换服务 SID");
  return platform::sid_to_string(sid);
}

}  // namespace windows
