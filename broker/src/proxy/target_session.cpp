#include "proxy/target_session.h"

#include <string>

#include "proxy/client_socket.h"
#include "proxy/libssh_handles.h"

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
  if (session_ == nullptr || ssh_send_keepalive(session_) != SSH_OK) return common::fail(kCannotConnect);
  return common::ok();
}

void TargetSession::disconnect(std::string_view description, std::chrono::milliseconds flush_limit) {
  if (session_ == nullptr) return;
  std::string text(description);
  (void)ssh_session_set_disconnect_message(session_, text.c_str());
  // In non-blocking mode libssh writes a packet at once only when a poll
  // round has told it the socket is writable, and ssh_disconnect ends the
  // session right after queueing its message: flush what is queued, let one
  // poll round (without waiting) see the socket writable, then disconnect.
  (void)ssh_blocking_flush(session_, static_cast<int>(flush_limit.count()));
  if (ssh_event event = ssh_event_new()) {
    if (ssh_event_add_session(event, session_) == SSH_OK) {
      (void)ssh_event_dopoll(event, 0);
      ssh_event_remove_session(event, session_);
    }
    ssh_event_free(event);
  }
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
