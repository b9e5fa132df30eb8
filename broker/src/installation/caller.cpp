// Verifying the installer's caller. Every fact about the caller is read
// through one pidfd and trusted only while that process still runs, so a
// pid that the kernel hands to another process in between is never
// mistaken for the caller.

#include "installation/caller.h"

#include "platform/process.h"

namespace installation {
namespace {

constexpr const char *kExited = "原调用进程已退出，请重新启动安装包";
constexpr const char *kOtherSession = "安装调用者不在当前登录会话";
constexpr const char *kServiceIdentity = "系统或服务账号不允许执行交互式安装";
constexpr const char *kOddToken = "调用者令牌状态异常，已拒绝安装";
constexpr const char *kNoLinked = "管理员关联的普通权限令牌不可用";

// The desktop needs these to find the user's display and language; nothing
// else is taken from the caller.
const std::vector<std::string> kDesktopVariables = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "LANG", "LC_ALL", "LANGUAGE"};

// Matches the built-in system, local service and network service accounts exactly, and service and
// application pool accounts by prefix. The closing hyphen matters: "S-1-5-80-1" matches,
// "S-1-5-800" does not.
bool is_service_identity(const TokenFacts &facts) {
  if (facts.service_group) return true;
  const std::string &sid = facts.user_sid;
  return sid == "S-1-5-18" || sid == "S-1-5-19" || sid == "S-1-5-20" || sid.rfind("S-1-5-80-", 0) == 0 ||
         sid.rfind("S-1-5-82-", 0) == 0;
}

// A fact that cannot be read fails the whole call, so no decision rests on a default value. The
// exception is `administrators`, which stays false unless it was asked for.
common::Result<TokenFacts> read_facts(const platform::Token &token, bool with_administrators) {
  TokenFacts facts;
  auto identity = windows::token_identity(token);
  if (!identity) return std::move(identity).take_error();
  facts.user_sid = identity->sid;
  facts.elevated = identity->elevated;
  auto service = windows::token_has_group(token, "S-1-5-6");
  if (!service) return std::move(service).take_error();
  facts.service_group = *service;
  if (with_administrators) {
    auto admins = windows::token_has_group(token, "S-1-5-32-544");
    if (!admins) return std::move(admins).take_error();
    facts.administrators = *admins;
  }
  auto session = windows::token_session_id(token);
  if (!session) return std::move(session).take_error();
  facts.session = *session;
  auto type = windows::token_elevation_type(token);
  if (!type) return std::move(type).take_error();
  facts.elevation_type = *type;
  return facts;
}

// Both failures give the text for another session: an installer that cannot tell its own session
// refuses the caller.
common::Result<std::uint32_t> own_session() {
  platform::Token own;
  if (!platform::open_process_token(&own)) return common::fail(kOtherSession);
  auto session = windows::token_session_id(own);
  if (!session) return common::fail(kOtherSession);
  return *session;
}

}  // namespace

std::string_view caller_mode_text(CallerMode mode) {
  switch (mode) {
    case CallerMode::standard:
      return "standard";
    case CallerMode::linkedStandard:
      return "linkedStandard";
    case CallerMode::alwaysElevated:
      return "alwaysElevated";
  }
  return "standard";
}

// Decides from the given facts alone and reads no token, so each combination can be tried without
// a real process. A caller that is not elevated never needs `linked`; an elevated one with a full
// token does.
common::Result<CallerMode> check_caller_session(const TokenFacts &caller,
                                                const std::optional<TokenFacts> &linked,
                                                std::uint32_t own_session, std::uint32_t caller_session) {
  if (own_session == 0 || caller_session == 0) return common::fail("会话 0 不允许执行交互式安装");
  if (own_session != caller_session) return common::fail(kOtherSession);
  if (is_service_identity(caller)) return common::fail(kServiceIdentity);
  if (!caller.elevated) {
    // A full token that is not elevated contradicts itself and is refused; the other types count
    // as an ordinary user.
    if (caller.elevation_type == platform::kTokenElevationTypeFull) return common::fail(kOddToken);
    return CallerMode::standard;
  }
  if (!caller.administrators) return common::fail("提权调用者不是本机管理员，已拒绝安装");
  // An elevated token of the default type has no limited counterpart to switch to, so the caller's
  // own token will be used.
  if (caller.elevation_type == platform::kTokenElevationTypeDefault) return CallerMode::alwaysElevated;
  if (caller.elevation_type != platform::kTokenElevationTypeFull) return common::fail(kOddToken);
  if (!linked) return common::fail(kNoLinked);
  if (linked->user_sid != caller.user_sid) return common::fail("管理员关联令牌的用户身份不一致");
  if (linked->session != own_session) return common::fail("管理员关联令牌不在当前登录会话");
  // The linked token must belong to the same user and session and be the limited half of the pair;
  // otherwise the desktop could get another user's rights or elevated ones.
  if (linked->elevation_type != platform::kTokenElevationTypeLimited || linked->elevated)
    return common::fail("管理员关联令牌不是预期的普通权限令牌");
  if (is_service_identity(*linked)) return common::fail(kServiceIdentity);
  return CallerMode::linkedStandard;
}

// Collects the facts, leaves the decision to check_caller_session, and returns the token to keep
// together with the identity that belongs to it.
common::Result<CallerContext> verify_installer_caller(std::uint32_t pid) {
  if (pid == 0) return common::fail("缺少原调用用户进程");
  // pid_t is signed: 0x80000000 would turn negative in the cast below, and no process has such a
  // number.
  if (pid > 0x7FFFFFFFu) return common::fail(kExited);
  auto process = platform::open_process(static_cast<pid_t>(pid));
  if (!process || !platform::process_alive(*process)) return common::fail(kExited);
  // The process's session is its token's audit session, read through the
  // same pidfd as everything else below; there is no second source for the
  // token's session to disagree with.
  platform::Token token;
  if (!platform::open_process_token_for_pidfd(process->pidfd(), &token)) {
    // The process may have ended since the first check; asking again separates that case from a
    // token that cannot be read.
    if (!platform::process_alive(*process)) return common::fail(kExited);
    return common::fail("无法读取原调用用户令牌");
  }
  auto mine = own_session();
  if (!mine) return std::move(mine).take_error();
  auto facts = read_facts(token, true);
  if (!facts) return std::move(facts).take_error();
  const std::uint32_t caller_session = facts->session;
  // Sessions are compared before any rule on session 0: a caller outside
  // every session, called from inside one, is simply in another session.
  if (*mine != caller_session) return common::fail(kOtherSession);
  std::optional<TokenFacts> linked_facts;
  platform::Token linked;
  // A full token that is not elevated skips this block and is then refused by
  // check_caller_session, so it never needs a linked token.
  if (facts->elevation_type == platform::kTokenElevationTypeFull && facts->elevated) {
    auto got = windows::linked_token(token);
    if (!got || !got->valid()) return common::fail(kNoLinked);
    linked = std::move(*got);
    // Administrator membership is not asked for, because the decision looks at it only for the
    // caller's own token.
    auto read = read_facts(linked, false);
    if (!read) return std::move(read).take_error();
    linked_facts = std::move(*read);
  }
  auto mode = check_caller_session(*facts, linked_facts, *mine, caller_session);
  if (!mode) return std::move(mode).take_error();
  // Read only once the caller is accepted, through the process handle opened at the start; a
  // failure is reported as the caller having exited.
  auto environment = platform::process_environment(*process, kDesktopVariables);
  if (!environment) return common::fail(kExited);
  CallerContext context;
  context.session = caller_session;
  context.mode = *mode;
  context.desktop_environment = std::move(*environment);
  // This mode is returned only when linked facts were present, so reading them here is valid. The
  // kept token and the identity must come from the same source: here the ordinary one, although
  // the caller itself was elevated.
  if (*mode == CallerMode::linkedStandard) {
    context.token = std::move(linked);
    context.identity = {linked_facts->user_sid, linked_facts->elevated};
  } else {
    context.token = std::move(token);
    context.identity = {facts->user_sid, facts->elevated};
  }
  return context;
}

}  // namespace installation
