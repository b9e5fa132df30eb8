#include "proxy/target_session.h"

#include <string>

#include "proxy/libssh_handles.h"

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

int TargetSession::socket() const { return session_ ? ssh_get_fd(session_) : -1; }

void TargetSession::disconnect(std::string_view description) {
  if (session_ == nullptr) return;
  std::string text(description);
  (void)ssh_session_set_disconnect_message(session_, text.c_str());
  ssh_disconnect(session_);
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
