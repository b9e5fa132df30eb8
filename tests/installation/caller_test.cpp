// The caller decision on token facts, rule by rule, and the health probe
// against a service that is not there.

#include "installation/caller.h"

#include <gtest/gtest.h>

#include "installation/health_probe.h"
#include "support/system_root.h"

namespace {

using installation::CallerMode;
using installation::TokenFacts;

// Builds the facts of an ordinary user in session 5, the session that the table uses as its own.
// The elevation types are those of Windows: 1 is a token without a linked half, 2 the full half
// and 3 the limited half. Other fields keep their defaults, so a case that needs service_group
// sets it afterwards.
TokenFacts user(bool elevated, std::uint32_t type, bool admins = false) {
  TokenFacts facts;
  facts.user_sid = "S-1-5-21-1-2-3-1001";
  facts.elevated = elevated;
  facts.session = 5;
  facts.elevation_type = type;
  facts.administrators = admins;
  return facts;
}

TEST(CallerDecisionTest, RulesInOrder) {
  const TokenFacts limited = user(false, 3);
  struct Case {
    const char *name;
    TokenFacts caller;
    std::optional<TokenFacts> linked;
    std::uint32_t own = 5, caller_session = 5;
    std::string expected;  // a mode's text or the error
  };
  // Three separate signs of a service account: the group flag, the SID of local system, and a SID
  // under S-1-5-80. The local system facts would otherwise pass as "alwaysElevated", so that row
  // also shows that the account rule comes first.
  TokenFacts service = user(false, 1);
  service.service_group = true;
  TokenFacts system = user(true, 1, true);
  system.user_sid = "S-1-5-18";
  TokenFacts virtual_account = user(false, 1);
  virtual_account.user_sid = "S-1-5-80-1-2";
  // These copies differ from the limited token in one field each, so only the user or only the
  // session can cause the refusal.
  TokenFacts other_user = limited;
  other_user.user_sid = "S-1-5-21-1-2-3-1002";
  TokenFacts other_session = limited;
  other_session.session = 6;
  TokenFacts elevated_linked = user(true, 3);
  // The two session 0 rows also have unequal sessions (0 and 5), which proves that session 0 is
  // refused before the sessions are compared.
  const std::vector<Case> cases = {
      {"standard", user(false, 1), {}, 5, 5, "standard"},
      {"limited half", user(false, 3), {}, 5, 5, "standard"},
      {"linked", user(true, 2, true), limited, 5, 5, "linkedStandard"},
      {"always elevated", user(true, 1, true), {}, 5, 5, "alwaysElevated"},
      {"own session 0", user(false, 1), {}, 0, 5, "会话 0 不允许执行交互式安装"},
      {"caller session 0", user(false, 1), {}, 5, 0, "会话 0 不允许执行交互式安装"},
      {"other session", user(false, 1), {}, 5, 6, "安装调用者不在当前登录会话"},
      {"service group", service, {}, 5, 5, "系统或服务账号不允许执行交互式安装"},
      {"local system", system, {}, 5, 5, "系统或服务账号不允许执行交互式安装"},
      {"virtual account", virtual_account, {}, 5, 5, "系统或服务账号不允许执行交互式安装"},
      {"full but not elevated", user(false, 2), {}, 5, 5, "调用者令牌状态异常，已拒绝安装"},
      {"not an administrator", user(true, 2, false), limited, 5, 5, "提权调用者不是本机管理员，已拒绝安装"},
      {"elevated limited", user(true, 3, true), {}, 5, 5, "调用者令牌状态异常，已拒绝安装"},
      {"no linked token", user(true, 2, true), {}, 5, 5, "管理员关联的普通权限令牌不可用"},
      {"linked of another user", user(true, 2, true), other_user, 5, 5, "管理员关联令牌的用户身份不一致"},
      {"linked elsewhere", user(true, 2, true), other_session, 5, 5, "管理员关联令牌不在当前登录会话"},
      {"linked elevated", user(true, 2, true), elevated_linked, 5, 5, "管理员关联令牌不是预期的普通权限令牌"},
  };
  for (const Case &c : cases) {
    auto mode = installation::check_caller_session(c.caller, c.linked, c.own, c.caller_session);
    // Mode text and error share one string, so a wrong acceptance and a wrong refusal both show in
    // the same comparison.
    std::string got = mode ? std::string(installation::caller_mode_text(*mode)) : mode.error();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(HealthProbeTest, NoServiceFailsAfterItsAttempts) {
  test_support::TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  // Nothing serves under the fresh root, so the call has to give up by itself; the small limits
  // keep that wait short.
  auto checked = installation::transaction::check_new_service_health(
      {3, std::chrono::milliseconds(100), std::chrono::milliseconds(10)});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "新服务未能通过协议健康检查");
}

}  // namespace
