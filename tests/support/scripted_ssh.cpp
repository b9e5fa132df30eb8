/*
 * Runs a libssh server on one background thread and answers each client as the options say. The
 * constructor fixes the port and host key before it starts the thread, so readers of those need no
 * lock. serve() accepts a connection, finishes the key exchange and passes the session to
 * serve_one(), which answers message after message and notes steps through record(). The event
 * list is shared with the test under mutex_, and changed_ wakes whoever waits for an entry. Two
 * eventfds carry signals the other way: one stops the thread, the other releases a held channel
 * open.
 */
#include "scripted_ssh.h"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

// The message interface is the only way libssh 0.10 lets a server script
// keyboard-interactive rounds; part of it is marked deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace test_support {

ScriptedSshServer::ScriptedSshServer(ScriptedSshOptions options) : options_(std::move(options)) {
  ssh_init();
  ssh_bind bind = ssh_bind_new();
  bind_ = bind;
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) throw std::runtime_error("host key");
  char *blob = nullptr;
  ssh_pki_export_pubkey_base64(key, &blob);
  host_key_ = std::string("ssh-ed25519 ") + blob;
  ssh_string_free_char(blob);
  int no = 0;
  // Keeps libssh from reading the machine's own server configuration, so that the options set here
  // decide.
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
  // The bind takes over the key and frees it in ssh_bind_free(), so it is not freed here.
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT_STR, "0");
  if (!options_.public_key_types.empty()) {
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, options_.public_key_types.c_str());
  }
  if (ssh_bind_listen(bind) != SSH_OK) throw std::runtime_error(ssh_get_error(bind));
  // Port 0 let the kernel choose, so the real number has to be read back from the listening
  // socket.
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(ssh_bind_get_fd(bind), reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  release_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last: serve() reads the bind and both descriptors without a lock.
  thread_ = std::thread([this] { serve(); });
}

// stop_fd_ is written but never read, so it stays readable for both polls that watch it, in
// serve() and in confirm_when_released(). The join has to come before the closes and the free,
// because the thread uses all three until it returns. A connection in progress in serve_one() has
// to finish first.
ScriptedSshServer::~ScriptedSshServer() {
  std::uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(stop_fd_);
  ::close(release_fd_);
  ssh_bind_free(static_cast<ssh_bind>(bind_));
}

std::vector<std::string> ScriptedSshServer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void ScriptedSshServer::record(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

// Compares whole entries and looks at the full list, which is never cleared: an event recorded
// before the call counts, so waiting for a second "success" returns at once.
bool ScriptedSshServer::wait_for_event(const std::string &event, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (const auto &e : events_) {
      if (e == event) return true;
    }
    return false;
  });
}

// The eventfd keeps its count, so a call made before the client has asked for a channel is not
// lost.
void ScriptedSshServer::confirm_held_open() const {
  std::uint64_t one = 1;
  (void)!::write(release_fd_, &one, sizeof one);
}

// Runs on the server thread inside serve_one(), so no other message is answered until it returns.
// When the wait times out or the server is stopping, the request stays unanswered.
void ScriptedSshServer::confirm_when_released(void *opaque) {
  auto message = static_cast<ssh_message>(opaque);
  pollfd fds[2] = {{release_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  if (::poll(fds, 2, in_ms(kPeerLimit)) <= 0 || fds[1].revents != 0) return;
  // Reading sets the count back to zero, so a later held request waits for a release of its own.
  std::uint64_t count = 0;
  (void)!::read(release_fd_, &count, sizeof count);
  ssh_channel channel = ssh_message_channel_request_open_reply_accept(message);
  if (channel == nullptr) return;
  record("channel confirmed");
  // Channel reads stop taking in packets once end of data has come; a poll
  // of the session goes on to the close.
  auto until = std::chrono::steady_clock::now() + kPeerLimit;
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, ssh_channel_get_session(channel));
  // Polls in slices of 100 ms, so the deadline is looked at even when the client sends nothing.
  while (ssh_channel_is_closed(channel) == 0 && std::chrono::steady_clock::now() < until) {
    (void)ssh_event_dopoll(event, 100);
  }
  // The session is taken out before the event is freed, since serve_one() goes on reading from it.
  ssh_event_remove_session(event, ssh_channel_get_session(channel));
  ssh_event_free(event);
  record(ssh_channel_is_closed(channel) != 0 ? "channel closed" : "channel left open");
  ssh_channel_free(channel);
}

void ScriptedSshServer::serve() {
  auto bind = static_cast<ssh_bind>(bind_);
  for (;;) {
    pollfd fds[2] = {{ssh_bind_get_fd(bind), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before accepting, so a stop wins over a connection that is waiting.
    if (fds[1].revents) return;
    ssh_session session = ssh_new();
    // A failed accept or key exchange ends just this session; the loop then takes the next client.
    if (ssh_bind_accept(bind, session) == SSH_OK && ssh_handle_key_exchange(session) == SSH_OK) {
      serve_one(session);
    }
    ssh_disconnect(session);
    ssh_free(session);
  }
}

// Handles one session until the client goes away or the script is done. The channel branches come
// in order of precedence: with several options set, stalling wins over holding, and holding over
// exit reports.
void ScriptedSshServer::serve_one(void *opaque) {
  auto session = static_cast<ssh_session>(opaque);
  std::size_t round = 0;
  // Sends the prompts of the current round. The text pointers lead into options_, which does not
  // change while the thread runs; the two arrays live as long as the call.
  auto ask = [&](ssh_message message) {
    const auto &prompts = options_.rounds[round];
    std::vector<const char *> texts;
    std::vector<char> echo;
    for (const auto &p : prompts) {
      texts.push_back(p.text.c_str());
      echo.push_back(p.echo ? 1 : 0);
    }
    ssh_message_auth_interactive_request(message, "", "", static_cast<unsigned>(texts.size()), texts.data(),
                                         echo.data());
  };
  ssh_channel reporting = nullptr;
  while (ssh_message message = ssh_message_get(session)) {
    bool done = false;
    if (ssh_message_type(message) == SSH_REQUEST_CHANNEL_OPEN && options_.stall_channel_open) {
      record("channel open");
    } else if (ssh_message_type(message) == SSH_REQUEST_CHANNEL_OPEN && options_.hold_channel_open) {
      record("channel open");
      confirm_when_released(message);
    } else if (ssh_message_type(message) == SSH_REQUEST_CHANNEL_OPEN && options_.exit_reports > 0) {
      reporting = ssh_message_channel_request_open_reply_accept(message);
    } else if (ssh_message_type(message) == SSH_REQUEST_CHANNEL && reporting != nullptr) {
      ssh_message_channel_request_reply_success(message);
      // With exit_reports at 2, the client gets status 1, then 2, then end of data and close.
      for (int status = 1; status <= options_.exit_reports; ++status) {
        ssh_channel_request_send_exit_status(reporting, status);
      }
      ssh_channel_send_eof(reporting);
      ssh_channel_close(reporting);
      record("reported");
    } else if (ssh_message_type(message) != SSH_REQUEST_AUTH) {
      ssh_message_reply_default(message);
    } else if (ssh_message_subtype(message) == SSH_AUTH_METHOD_NONE) {
      record("none");
      if (options_.accept_none) {
        record("success");
        ssh_message_auth_reply_success(message, 0);
        done = true;
      } else {
        // The methods have to be set first: the default reply is a refusal that lists them.
        ssh_message_auth_set_methods(message, options_.methods);
        ssh_message_reply_default(message);
      }
    } else if (ssh_message_subtype(message) == SSH_AUTH_METHOD_PASSWORD) {
      record("password");
      if (!options_.stall_password) ssh_message_reply_default(message);
    } else if (ssh_message_subtype(message) == SSH_AUTH_METHOD_PUBLICKEY) {
      auto state = ssh_message_auth_publickey_state(message);
      // In this state the client asks whether the key would do, without a signature. The reply
      // invites it to sign, and the signed request comes back as a message of its own.
      if (state == SSH_PUBLICKEY_STATE_NONE) {
        ssh_message_auth_reply_pk_ok_simple(message);
      } else if (state == SSH_PUBLICKEY_STATE_VALID) {
        record("publickey ok");
        record("success");
        ssh_message_auth_reply_success(message, 0);
        done = true;
      } else {
        record("publickey bad");
        ssh_message_reply_default(message);
      }
    } else if (ssh_message_subtype(message) == SSH_AUTH_METHOD_INTERACTIVE && !options_.rounds.empty()) {
      if (!ssh_message_auth_kbdint_is_response(message)) {
        // A fresh request starts again at the first round, even when an earlier attempt stopped
        // halfway.
        round = 0;
        ask(message);
      } else {
        std::string answers = "answers " + std::to_string(ssh_userauth_kbdint_getnanswers(session)) + ":";
        // Answers a and b give "answers 2: a|b"; a round without prompts gives "answers 0:".
        for (int i = 0; i < ssh_userauth_kbdint_getnanswers(session); ++i) {
          answers +=
              std::string(i ? "|" : " ") + ssh_userauth_kbdint_getanswer(session, static_cast<unsigned>(i));
        }
        record(answers);
        // Answers are recorded, not compared. With two rounds, the first response moves round to 1
        // and asks again; the second moves it to 2 and ends the login.
        if (++round < options_.rounds.size()) {
          ask(message);
        } else {
          record("success");
          ssh_message_auth_reply_success(message, 0);
          done = true;
        }
      }
    } else {
      ssh_message_reply_default(message);
    }
    ssh_message_free(message);
    // Without a channel option the login is the whole script: returning lets serve() disconnect,
    // and "closed" is not recorded. Otherwise the loop goes on for the channel requests.
    if (done && !options_.stall_channel_open && !options_.hold_channel_open && options_.exit_reports == 0)
      return;
  }
  record("closed");
}

}  // namespace test_support
