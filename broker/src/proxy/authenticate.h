#pragma once
// User authentication toward a target with the stored credentials: "none"
// first, then the private key, or the password as a password request or as
// keyboard-interactive answers.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secret.h"
#include "protocol/records.h"
#include "proxy/target_session.h"

namespace proxy {

inline constexpr char kAuthQueryFailed[] = "无法查询认证方式";
inline constexpr char kKeyInvalid[] = "私钥或口令无效";
inline constexpr char kRsaNegotiationFailed[] = "RSA 算法协商失败";
inline constexpr char kKeyAuthFailed[] = "私钥认证失败";
inline constexpr char kPasswordAuthFailed[] = "密码认证失败";
inline constexpr char kInteractiveFailed[] = "交互认证失败";
inline constexpr char kTooManyPrompts[] = "认证提示过多";
inline constexpr char kRefusedByServer[] = "认证被服务器拒绝";
inline constexpr char kMultiFactor[] = "认证失败或需要多因素认证";
inline constexpr char kAuthTimeout[] = "SSH 认证超时";

struct InteractivePrompt {
  std::string text;
  bool echo = false;
};

// One answer per prompt: the user name where the server wants the answer
// echoed, the password everywhere else. The prompt texts are not looked at.
std::vector<common::SecretString> keyboard_interactive_answers(std::vector<InteractivePrompt> prompts,
                                                               std::string_view username,
                                                               const common::SecretString &password);

// Logs the session in as the target's user: with the private key of the
// secrets when the target says so (their password is then its passphrase),
// else with the password. Fails with one of the texts above ("SSH 认证超时"
// when the deadline passes first). A refusal is final: no method is retried
// and no other method is tried after it. Target and secrets must outlive
// the call.
boost::asio::awaitable<common::Status> authenticate_target(TargetSession &session,
                                                           const protocol::Target &target,
                                                           const protocol::Secrets &secrets,
                                                           std::chrono::steady_clock::time_point deadline);

// Follow-up keyboard-interactive requests without prompts (PAM sends one
// after the answers) that are answered with an empty list before giving up.
inline constexpr int kEmptyFollowUpLimit = 4;

}  // namespace proxy
