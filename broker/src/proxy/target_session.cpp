#include "proxy/target_session.h"

#include <string>

#include "proxy/client_socket.h"
#include "proxy/libssh_handles.h"
#include "proxy/relay_io.h"

// Exported by libssh 0.10 (symbol version LIBSSH_4_5_0) but missing from its
// public header.
extern "C" int ssh_send_keepalive(ssh_session session);

namespace proxy {

TargetSession::TargetSession(ssh_session_struct *session, std::shared_ptr<const TargetClientConfig> config,
                             TargetClientHandler handler)
    : session_(session), config_(std::move(config)), handler_(std::move(handler)) {}

TargetSession::TargetSession(TargetSession &&other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      config_(std::move(other.config_)),
      handler_(std::move(other.handler_)) {}

TargetSession &TargetSession::operator=(TargetSession &&other) noexcept {
  if (this != &other) {
    release();
    session_ = std::exchange(other.session_, nullptr);
    config_ = std::move(other.config_);
    handler_ = std::move(other.handler_);
  }
  return *this;
}

TargetSession::~TargetSession() { release(); }

void TargetSession::release() noexcept {
  if (session_ != nullptr) ssh_free(session_);
  session_ = nullptr;
}

common::Status TargetSession::send_keepalive() {
  if (session_ == nullptr) return common::fail(kCannotConnect);
  // libssh keeps one global request in flight: a call while it is pending
  // only polls for its answer, and the first call after the answer came only
  // collects it. The second call therefore sends, unless one is in flight.
  (void)ssh_send_keepalive(session_);
  (void)ssh_send_keepalive(session_);
  return common::ok();
}

void TargetSession::disconnect(std::string_view description, std::chrono::milliseconds flush_limit) {
  if (session_ == nullptr) return;
  std::string text(description);
  (void)ssh_session_set_disconnect_message(session_, text.c_str());
  // The disconnect message leaves only from a settled session (see
  // settle_for_disconnect): a single poll round could take in a packet whose
  // automatic answer spends the socket's writable state, and the message
  // would then be queued and lost with the session.
  ssh_counter_struct received{};
  ssh_set_counters(session_, nullptr, &received);
  if (ssh_event event = ssh_event_new()) {
    if (ssh_event_add_session(event, session_) == SSH_OK) {
      settle_for_disconnect(session_, event, received, std::chrono::steady_clock::now() + flush_limit);
    }
    ssh_event_free(event);
  }
  ssh_set_counters(session_, nullptr, nullptr);
  disconnect_and_close(session_);
  release();
}

KeepAlive::KeepAlive(std::chrono::steady_clock::duration interval, unsigned limit,
                     std::chrono::steady_clock::time_point now)
    : interval_(interval), limit_(limit), due_(now + interval) {}

void KeepAlive::received(std::chrono::steady_clock::time_point now) {
  unanswered_ = 0;
  due_ = now + interval_;
}

KeepAlive::Action KeepAlive::on_timer(std::chrono::steady_clock::time_point now) {
  if (now < due_) return Action::None;
  if (unanswered_ > limit_) return Action::TimedOut;
  ++unanswered_;
  due_ = now + interval_;
  return Action::Send;
}

}  // namespace proxy
