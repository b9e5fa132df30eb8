#include "proxy/authenticate.h"

#include <boost/asio/this_coro.hpp>

#include "common/work_pool.h"
#include "keys/private_key.h"
#include "proxy/libssh_handles.h"
#include "proxy/session_io.h"

namespace proxy {

namespace asio = boost::asio;

namespace {

constexpr int kTimedOut = -100;
constexpr std::size_t kMaxPrompts = 8;

// The stored key, in any format the shared decoder reads, as libssh's key
// object. The decoder hands over an unencrypted OpenSSH text, which libssh
// imports with an explicit empty passphrase (never NULL: OpenSSL would ask
// the terminal).
common::Result<KeyHandle> decode_login_key(const common::SecretString &key_text,
                                           const common::SecretString &passphrase) {
  auto decoded = keys::decode_private_key(key_text.view(), passphrase.view());
  if (!decoded) return common::fail(kKeyInvalid);
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_base64(decoded->openssh_private.c_str(), "", nullptr, nullptr, &raw) != SSH_OK) {
    return common::fail(kKeyInvalid);
  }
  return KeyHandle(raw);
}

class Authenticator {
 public:
  Authenticator(TargetSession &session, const protocol::Target &target, const protocol::Secrets &secrets,
                Clock::time_point deadline, const asio::any_io_executor &executor)
      : session_(session.native()),
        target_(target),
        secrets_(secrets),
        user_(target.username),
        deadline_(deadline),
        io_(executor, session.native()) {}

  asio::awaitable<common::Status> run() {
    int rc = co_await drive([&] { return ssh_userauth_none(session_, user_.c_str()); });
    if (rc == kTimedOut) co_return common::fail(kAuthTimeout);
    if (rc == SSH_AUTH_ERROR) co_return common::fail(kAuthQueryFailed);
    if (rc == SSH_AUTH_SUCCESS) co_return common::ok();
    if (target_.privateKey) co_return co_await with_key();
    int methods = ssh_userauth_list(session_, user_.c_str());
    if (!(methods & SSH_AUTH_METHOD_PASSWORD) && (methods & SSH_AUTH_METHOD_INTERACTIVE)) {
      co_return co_await with_keyboard_interactive();
    }
    co_return co_await with_password();
  }

 private:
  template <class Step>
  asio::awaitable<int> drive(Step step) {
    return io_.drive(step, SSH_AUTH_AGAIN, kTimedOut, deadline_);
  }

  asio::awaitable<common::Status> with_key() {
    // The key derivation of an encrypted key can take seconds: it runs on
    // the processor pool, not on the thread that drives this session.
    auto decode = [this] { return decode_login_key(secrets_.privateKey, secrets_.password); };
    auto key = co_await common::run_on(common::WorkPool::cpu, std::move(decode));
    if (!key) co_return std::move(key).take_error();
    // libssh picks the RSA signature hash itself from the server's
    // "server-sig-algs" (SHA-512, else SHA-256, else SHA-1 "ssh-rsa"), which
    // it has already received with the answer to "none"; a session that can
    // no longer answer is the only way that choice fails.
    if (!ssh_is_connected(session_)) co_return common::fail(kRsaNegotiationFailed);
    int rc = co_await drive([&] { return ssh_userauth_publickey(session_, user_.c_str(), key->get()); });
    co_return verdict(rc, kKeyAuthFailed);
  }

  asio::awaitable<common::Status> with_password() {
    common::SecretString password = secrets_.password;
    int rc = co_await drive([&] { return ssh_userauth_password(session_, user_.c_str(), password.c_str()); });
    co_return verdict(rc, kPasswordAuthFailed);
  }

  asio::awaitable<common::Status> with_keyboard_interactive() {
    int rc = co_await drive([&] { return ssh_userauth_kbdint(session_, user_.c_str(), ""); });
    if (rc == kTimedOut) co_return common::fail(kAuthTimeout);
    if (rc == SSH_AUTH_SUCCESS) co_return common::ok();
    if (rc != SSH_AUTH_INFO) co_return common::fail(kInteractiveFailed);
    if (auto answered = answer_prompts(); !answered) co_return answered;
    rc = co_await drive([&] { return ssh_userauth_kbdint(session_, user_.c_str(), ""); });
    // PAM often closes its conversation with one more request that carries
    // no prompts; answering that (and only that) with an empty list is not a
    // second factor.
    for (int follow_ups = 0; rc == SSH_AUTH_INFO && follow_ups < kEmptyFollowUpLimit; ++follow_ups) {
      if (ssh_userauth_kbdint_getnprompts(session_) != 0) break;
      rc = co_await drive([&] { return ssh_userauth_kbdint(session_, user_.c_str(), ""); });
    }
    if (rc == kTimedOut) co_return common::fail(kAuthTimeout);
    if (rc == SSH_AUTH_ERROR) co_return common::fail(kInteractiveFailed);
    if (rc != SSH_AUTH_SUCCESS) co_return common::fail(kMultiFactor);
    co_return common::ok();
  }

  common::Status answer_prompts() {
    int count = ssh_userauth_kbdint_getnprompts(session_);
    if (count < 0) return common::fail(kInteractiveFailed);
    if (static_cast<std::size_t>(count) > kMaxPrompts) return common::fail(kTooManyPrompts);
    std::vector<InteractivePrompt> prompts;
    for (int i = 0; i < count; ++i) {
      char echo = 0;
      const char *text = ssh_userauth_kbdint_getprompt(session_, static_cast<unsigned>(i), &echo);
      prompts.push_back({text ? text : "", echo != 0});
    }
    auto answers = keyboard_interactive_answers(std::move(prompts), target_.username, secrets_.password);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (ssh_userauth_kbdint_setanswer(session_, static_cast<unsigned>(i), answers[i].c_str()) < 0) {
        return common::fail(kInteractiveFailed);
      }
    }
    return common::ok();
  }

  static common::Status verdict(int rc, const char *request_failed) {
    if (rc == kTimedOut) return common::fail(kAuthTimeout);
    if (rc == SSH_AUTH_SUCCESS) return common::ok();
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return common::fail(kRefusedByServer);
    return common::fail(request_failed);
  }

  ssh_session session_;
  const protocol::Target &target_;
  const protocol::Secrets &secrets_;
  std::string user_;
  Clock::time_point deadline_;
  SessionIo io_;
};

}  // namespace

std::vector<common::SecretString> keyboard_interactive_answers(std::vector<InteractivePrompt> prompts,
                                                               std::string_view username,
                                                               const common::SecretString &password) {
  std::vector<common::SecretString> answers;
  answers.reserve(prompts.size());
  for (const auto &prompt : prompts) {
    answers.push_back(prompt.echo ? common::SecretString(username) : password);
  }
  prompts.clear();
  return answers;
}

asio::awaitable<common::Status> authenticate_target(TargetSession &session, const protocol::Target &target,
                                                    const protocol::Secrets &secrets,
                                                    Clock::time_point deadline) {
  Authenticator authenticator(session, target, secrets, deadline, co_await asio::this_coro::executor);
  co_return co_await authenticator.run();
}

}  // namespace proxy
