#include "proxy/pipe_session.h"

#include <fcntl.h>
#include <libssh/server.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/secret.h"
#include "proxy/libssh_handles.h"
#include "proxy/target_relay.h"

namespace proxy {

namespace {

// The bind takes ownership of the key it is given: it gets its own copy,
// made through the key's private text (exported without a passphrase: the
// text never leaves this function and is wiped).
KeyHandle copy_private_key(ssh_key source) {
  char *text = nullptr;
  if (ssh_pki_export_privkey_base64(source, nullptr, nullptr, nullptr, &text) != SSH_OK || text == nullptr) {
    return nullptr;
  }
  LibsshText owned(text);
  ssh_key copy = nullptr;
  int rc = ssh_pki_import_privkey_base64(owned.get(), "", nullptr, nullptr, &copy);
  common::wipe_memory(owned.get(), std::strlen(owned.get()));
  if (rc != SSH_OK) return nullptr;
  return KeyHandle(copy);
}

}  // namespace

common::Result<std::unique_ptr<PipeSession>> PipeSession::start(platform::FileHandle pipe,
                                                                ssh_key_struct *host_key,
                                                                TargetSession &target,
                                                                PipeSessionLimits limits) {
  ensure_libssh_ready();
  std::unique_ptr<PipeSession> self;
  try {
    // Out of eventfds or memory.
    self.reset(new PipeSession(limits));
  } catch (const std::exception &) {
    return common::fail(kPipeInitFailed);
  }
  self->pipe_ = std::move(pipe);
  KeyHandle key = host_key != nullptr ? copy_private_key(host_key) : nullptr;
  self->bind_ = ssh_bind_new();
  self->session_ = ssh_new();
  if (!key || self->bind_ == nullptr || self->session_ == nullptr) return common::fail(kPipeInitFailed);
  int no = 0;
  if (ssh_bind_options_set(self->bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_bind_options_set(self->bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key.get()) != SSH_OK) {
    return common::fail(kPipeInitFailed);
  }
  (void)key.release();
  // libssh gets its own descriptor of the pipe; ours stays for shutting the
  // pipe down from outside the desktop thread.
  int fd = ::fcntl(self->pipe_.native(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return common::fail(kPipeInitFailed);
  long kex_limit = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(limits.inactivity).count());
  (void)ssh_options_set(self->session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  if (ssh_bind_accept_fd(self->bind_, self->session_, fd) != SSH_OK) {
    // A session that took the descriptor before failing closes it when freed.
    if (ssh_get_fd(self->session_) != fd) ::close(fd);
    return common::fail(kPipeInitFailed);
  }
  (void)ssh_options_set(self->session_, SSH_OPTIONS_TIMEOUT, &kex_limit);
  self->target_ = std::move(target);

  PipeSession *raw = self.get();
  auto finished = [raw] {
    if (raw->running_.fetch_sub(1) == 1) raw->all_done_.signal();
  };
  try {
    raw->desktop_ = std::thread([raw, finished] {
      raw->end_ = run_desktop_session(raw->session_, raw->shared_, raw->key_exchanged_);
      raw->desktop_done_.signal();
      finished();
    });
    raw->upstream_ = std::thread([raw, finished] {
      run_target_relay(raw->target_, raw->shared_);
      finished();
    });
  } catch (const std::system_error &) {
    // The upstream thread never ran: the target goes back to the caller.
    raw->stop("");
    raw->join();
    target = std::move(raw->target_);
    return common::fail(kPipeInitFailed);
  }
  return self;
}

void PipeSession::stop(std::string desktop_reason) {
  shared_.request_stop(std::move(desktop_reason));
  // A desktop that has not finished its key exchange is blocked in libssh.
  if (!key_exchanged_.load()) (void)::shutdown(pipe_.native(), SHUT_RDWR);
}

DesktopEnd PipeSession::join() {
  if (desktop_.joinable()) desktop_.join();
  shared_.request_stop("");
  if (upstream_.joinable()) upstream_.join();
  return end_;
}

PipeSession::~PipeSession() {
  if (desktop_.joinable() || upstream_.joinable()) {
    stop("");
    join();
  }
  if (session_ != nullptr) ssh_free(session_);
  if (bind_ != nullptr) ssh_bind_free(bind_);
}

}  // namespace proxy
