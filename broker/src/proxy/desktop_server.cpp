#include "proxy/desktop_server.h"

#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "proxy/relay_io.h"
#include "proxy/relay_rules.h"

// The message accessors for terminal and public-key details are marked
// deprecated in libssh 0.10 in favour of server callbacks, which answer
// requests at once; the relay has to answer them later, from the target.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace proxy {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = RelayEvent::Kind;

constexpr int kAllMethods = SSH_AUTH_METHOD_NONE | SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY |
                            SSH_AUTH_METHOD_HOSTBASED | SSH_AUTH_METHOD_INTERACTIVE;

struct MessageFree {
  void operator()(ssh_message message) const noexcept { ssh_message_free(message); }
};
using Message = std::unique_ptr<ssh_message_struct, MessageFree>;

// The replies owed to one channel's requests, oldest first. An SSH client
// pairs each reply with its oldest request still unanswered, so they go out
// in the order the requests came, whether the relay or the server decides
// them. A request that asked for no reply (an "env" usually) still takes its
// turn: the server answers it, and that answer must not be taken for the
// reply to the request after it. libssh sends nothing for such a request.
class OwedReplies {
 public:
  // The server will answer it (see answered_upstream).
  void await(Message request) { owed_.push_back({std::move(request), std::nullopt}); }
  // Decided here, sent in its turn.
  void decide(Message request, bool success) {
    owed_.push_back({std::move(request), success});
    send_decided();
  }
  // The server's answer to the oldest request it has not answered yet.
  void answered(bool success) {
    for (auto &reply : owed_) {
      if (!reply.success) {
        reply.success = success;
        break;
      }
    }
    send_decided();
  }
  void clear() { owed_.clear(); }
  // Refused requests wait here behind one the server has not answered yet;
  // past this many, nothing more is read from the desktop until it has.
  bool full() const { return owed_.size() >= ChannelSource::kBacklog; }

 private:
  struct Owed {
    Message request;
    std::optional<bool> success;
  };

  void send_decided() {
    while (!owed_.empty() && owed_.front().success) {
      ssh_message request = owed_.front().request.get();
      if (*owed_.front().success) {
        (void)ssh_message_channel_request_reply_success(request);
      } else {
        (void)ssh_message_reply_default(request);
      }
      owed_.pop_front();
    }
  }

  std::deque<Owed> owed_;
};

struct DesktopPair {
  ssh_channel channel = nullptr;
  std::shared_ptr<RelayLink> link;
  ChannelSource source;
  ssh_channel_callbacks_struct callbacks{};
  OwedReplies replies;
  std::optional<RelayEvent> inbound;
  std::size_t offset = 0;
  bool closed_here = false;
};

// libssh grants "keepalive@openssh.com" by itself unless global requests go
// to a callback; this one refuses every global request (answered only when
// a reply was asked for), as the message loop does for those libssh queues.
void refuse_global_request(ssh_session, ssh_message message, void *) {
  (void)ssh_message_reply_default(message);
}

ssh_callbacks_struct *global_request_refusal() {
  static ssh_callbacks_struct callbacks = [] {
    ssh_callbacks_struct made{};
    made.global_request_function = refuse_global_request;
    ssh_callbacks_init(&made);
    return made;
  }();
  return &callbacks;
}

// libssh marks every end of a session as an error; a disconnect message
// or the end of the pipe from the desktop is how a desktop ends its session.
bool closed_by_desktop(ssh_session session) {
  if ((ssh_get_status(session) & SSH_CLOSED_ERROR) == 0) return true;
  std::string_view error = ssh_get_error(session);
  return error.starts_with("Received SSH_MSG_DISCONNECT") ||
         error.starts_with("Socket error: disconnected") || error.starts_with("Socket closed");
}

std::optional<RelayEvent> request_event(ssh_message message) {
  auto number = [](int value) { return static_cast<std::uint32_t>(value < 0 ? 0 : value); };
  auto text = [](const char *value) { return std::string(value != nullptr ? value : ""); };
  RelayEvent event;
  switch (ssh_message_subtype(message)) {
    case SSH_CHANNEL_REQUEST_PTY:
      event.kind = Kind::PtyRequest;
      event.text = text(ssh_message_channel_request_pty_term(message));
      [[fallthrough]];
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
      if (ssh_message_subtype(message) == SSH_CHANNEL_REQUEST_WINDOW_CHANGE) event.kind = Kind::WindowChange;
      event.size = {number(ssh_message_channel_request_pty_width(message)),
                    number(ssh_message_channel_request_pty_height(message)),
                    number(ssh_message_channel_request_pty_pxwidth(message)),
                    number(ssh_message_channel_request_pty_pxheight(message))};
      return event;
    case SSH_CHANNEL_REQUEST_EXEC:
      event.kind = Kind::Exec;
      event.text = text(ssh_message_channel_request_command(message));
      return event;
    case SSH_CHANNEL_REQUEST_SHELL:
      event.kind = Kind::Shell;
      return event;
    case SSH_CHANNEL_REQUEST_ENV:
      event.kind = Kind::Env;
      event.text = text(ssh_message_channel_request_env_name(message));
      event.value = text(ssh_message_channel_request_env_value(message));
      return event;
    case SSH_CHANNEL_REQUEST_SUBSYSTEM:
      event.kind = Kind::Subsystem;
      event.text = text(ssh_message_channel_request_subsystem(message));
      return event;
    case SSH_CHANNEL_REQUEST_X11:
      event.kind = Kind::X11Request;
      return event;
    default:
      // Agent forwarding and every name the session does not know.
      return std::nullopt;
  }
}

class DesktopLoop {
 public:
  DesktopLoop(ssh_session session, PipeShared &shared) : session_(session), shared_(shared) {}

  DesktopEnd run(std::atomic<bool> &key_exchanged) {
    if (ssh_handle_key_exchange(session_) != SSH_OK) return DesktopEnd::Error;
    key_exchanged.store(true);
    ssh_set_blocking(session_, 0);
    ssh_set_counters(session_, &socket_, &received_);
    ssh_set_auth_methods(session_, kAllMethods);
    (void)ssh_set_callbacks(session_, global_request_refusal());
    if (!waiter_.ready()) return finish(DesktopEnd::Error);
    if (ssh_event_add_session(waiter_.full(), session_) != SSH_OK) return finish(DesktopEnd::Error);
    last_packets_ = received_.in_packets;
    last_activity_ = Clock::now();
    for (;;) {
      if (shared_.stop.load()) return finish(disconnect(stop_reason()));
      // While a refusal is held back or an upstream open is pending, nothing
      // more is read from the desktop: its messages wait in the socket, not
      // in memory here.
      // Likewise while too many of a channel's events wait for the upstream
      // half: they are kept, and the desktop waits instead.
      // And while every channel's last event is still on its way upstream
      // and libssh holds enough of its data behind it.
      RelayWaiter::Need need;
      need.waiting = all_waiting();
      need.taking =
          !((refusal_ && Clock::now() < refusal_deadline_) || open_request_ || backlogged() || need.waiting);
      need.passing_on = need.waiting && passing_on();
      need.flushing = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
      waiter_.wait(need, poll_timeout());
      const bool waiting = need.waiting;
      Clock::time_point now = Clock::now();
      // Not read from is not inactive.
      if (waiting) last_activity_ = now;
      if (received_.in_packets != last_packets_) {
        last_packets_ = received_.in_packets;
        last_activity_ = now;
      }
      if (session_gone(session_)) {
        return finish(closed_by_desktop(session_) ? DesktopEnd::Normal : DesktopEnd::Error);
      }
      if (now - last_activity_ >= shared_.limits.inactivity) return finish(disconnect(""));
      if (refusal_ && now >= refusal_deadline_) {
        (void)ssh_message_reply_default(refusal_.get());
        refusal_.reset();
      }
      take_open_result();
      if (need.taking) take_in();
      // libssh also reads the socket inside message and channel reads; what
      // it took in there would wait for the next socket event, so the round
      // is repeated until it reads nothing more.
      std::uint64_t seen = 0;
      do {
        seen = received_.in_packets;
        if (!serve_messages()) return finish(DesktopEnd::Normal);
        serve_pairs();
      } while (!backlogged() && received_.in_packets != seen);
    }
  }

 private:
  std::string stop_reason() {
    std::lock_guard lock(shared_.mutex);
    return shared_.stop_reason;
  }

  int poll_timeout() const {
    Clock::time_point wake = last_activity_ + shared_.limits.inactivity;
    if (refusal_) wake = std::min(wake, refusal_deadline_);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left + 1, 0, 1000));
  }

  DesktopEnd disconnect(const std::string &description) {
    refusal_.reset();
    open_request_.reset();
    release_pairs(false);
    if (waiter_.ready()) {
      settle_for_disconnect(session_, waiter_.full(), received_, Clock::now() + kSettleLimit);
      if (!description.empty()) (void)ssh_session_set_disconnect_message(session_, description.c_str());
    }
    ssh_disconnect(session_);
    return DesktopEnd::Normal;
  }

  // Lets every channel go and tells the upstream half to close their
  // partners. Before a disconnect the channels are not closed one by one:
  // a desktop whose last channel closes may hang up before the disconnect
  // and its reason arrive. libssh frees them with the session.
  void release_pairs(bool close_channels) {
    for (auto &pair : pairs_) {
      pair.replies.clear();
      RelayEvent close = RelayEvent::of(Kind::Close);
      (void)pair.link->to_target.try_push(close);
      if (pair.channel == nullptr) continue;
      if (close_channels) {
        release_channel(pair.channel, pair.callbacks);
      } else {
        (void)ssh_remove_channel_callbacks(pair.channel, &pair.callbacks);
      }
      pair.channel = nullptr;
    }
    pairs_.clear();
  }

  DesktopEnd finish(DesktopEnd end) {
    // Pending answers are dropped with the session.
    refusal_.reset();
    open_request_.reset();
    release_pairs(true);
    {
      // An open the upstream half answers now is closed again there.
      std::lock_guard lock(shared_.mutex);
      shared_.open_requested = false;
    }
    if (waiter_.ready()) ssh_event_remove_session(waiter_.full(), session_);
    return end;
  }

  // False when the session has to end.
  bool serve_messages() {
    while (!refusal_ && !open_request_ && !backlogged()) {
      // Messages come only with packets: with none since the queue was last
      // found empty, asking again would only make libssh poll its socket.
      if (received_.in_packets == messages_empty_at_) return true;
      Message message(ssh_message_get(session_));
      if (!message) {
        messages_empty_at_ = received_.in_packets;
        return true;
      }
      switch (ssh_message_type(message.get())) {
        case SSH_REQUEST_SERVICE:
          if (std::string_view(ssh_message_service_service(message.get())) == "ssh-userauth") {
            (void)ssh_message_service_reply_success(message.get());
          } else {
            (void)ssh_message_reply_default(message.get());
          }
          break;
        case SSH_REQUEST_AUTH:
          if (!serve_login(std::move(message))) return false;
          break;
        case SSH_REQUEST_CHANNEL_OPEN:
          channel_open_session(std::move(message));
          break;
        case SSH_REQUEST_CHANNEL:
          serve_request(std::move(message));
          break;
        default:
          // Global requests and anything else: refused, answered only when
          // a reply was asked for.
          (void)ssh_message_reply_default(message.get());
          break;
      }
    }
    return true;
  }

  bool serve_login(Message message) {
    if (authenticated_) {
      (void)ssh_message_reply_default(message.get());
      return true;
    }
    if (shared_.limits.max_refusals != 0 && refusals_ >= shared_.limits.max_refusals) {
      disconnect(kTooManyAttempts);
      return false;
    }
    int method = ssh_message_subtype(message.get());
    if (method == SSH_AUTH_METHOD_NONE) {
      // Whoever holds the pipe is the caller whose connect was accepted.
      (void)ssh_message_auth_reply_success(message.get(), 0);
      authenticated_ = true;
      return true;
    }
    if (method == SSH_AUTH_METHOD_PUBLICKEY &&
        ssh_message_auth_publickey_state(message.get()) == SSH_PUBLICKEY_STATE_NONE) {
      (void)ssh_message_auth_reply_pk_ok_simple(message.get());
      return true;
    }
    if (method == SSH_AUTH_METHOD_PASSWORD) methods_ &= ~SSH_AUTH_METHOD_PASSWORD;
    (void)ssh_message_auth_set_methods(message.get(), methods_);
    ++refusals_;
    refusal_ = std::move(message);
    refusal_deadline_ = Clock::now() + shared_.limits.rejection_delay;
    return true;
  }

  void reap() {
    pairs_.remove_if([](const DesktopPair &pair) { return pair.closed_here && pair.channel == nullptr; });
  }

  // A "session" channel from the desktop: reap finished relays, refuse the
  // 33rd, else ask the upstream half for its partner (see take_open_result).
  void channel_open_session(Message message) {
    if (!authenticated_ || ssh_message_subtype(message.get()) != SSH_CHANNEL_SESSION) {
      (void)ssh_message_reply_default(message.get());
      return;
    }
    reap();
    if (pairs_.size() >= shared_.limits.max_relays || shared_.target_ended.load()) {
      (void)ssh_message_reply_default(message.get());
      return;
    }
    open_request_ = std::move(message);
    {
      std::lock_guard lock(shared_.mutex);
      shared_.open_requested = true;
      shared_.open_result.reset();
    }
    shared_.target_wake.signal();
  }

  void take_open_result() {
    if (!open_request_) return;
    std::shared_ptr<RelayLink> link;
    {
      std::lock_guard lock(shared_.mutex);
      if (!shared_.open_result) return;
      link = std::move(*shared_.open_result);
      shared_.open_result.reset();
    }
    Message message = std::move(open_request_);
    if (!link) {
      (void)ssh_message_reply_default(message.get());
      return;
    }
    ssh_channel channel = ssh_message_channel_request_open_reply_accept(message.get());
    if (channel == nullptr) {
      RelayEvent close = RelayEvent::of(Kind::Close);
      (void)link->to_target.try_push(close);
      return;
    }
    auto &pair = pairs_.emplace_back();
    pair.channel = channel;
    pair.link = std::move(link);
    pair.source.channel = channel;
    pair.source.received = &received_;
    install_source_callbacks(channel, pair.callbacks, pair.source);
  }

  DesktopPair *find(ssh_channel channel) {
    for (auto &pair : pairs_) {
      if (pair.channel == channel) return &pair;
    }
    return nullptr;
  }

  void serve_request(Message message) {
    DesktopPair *pair = find(ssh_message_channel_request_channel(message.get()));
    if (pair == nullptr) return;  // a channel already let go: nothing to answer on
    if (pair->closed_here) {
      (void)ssh_message_reply_default(message.get());
      return;
    }
    std::optional<RelayEvent> event = request_event(message.get());
    if (!event || !relayed_upstream(*event)) {
      pair->replies.decide(std::move(message), false);
      return;
    }
    if (answered_upstream(event->kind)) {
      pair->replies.await(std::move(message));
    } else {
      // Passed on without an answer from the server, which grants these.
      pair->replies.decide(std::move(message), true);
    }
    pair->source.first.push_back(std::move(*event));
  }

  void close_pair(DesktopPair &pair) {
    if (pair.closed_here) return;
    pair.closed_here = true;
    (void)close_channel(pair.channel);
    if (!pair.source.close_sent) {
      pair.source.first.clear();
      pair.source.late.clear();
      pair.source.data_done = true;
      pair.source.close_seen = true;
      pair.source.late.push_back(RelayEvent::of(Kind::Close));
    }
  }

  WriteStep act(DesktopPair &pair) {
    const RelayEvent &event = *pair.inbound;
    switch (event.kind) {
      case Kind::Data:
      case Kind::ExtendedData:
        // A desktop that has closed its channel takes no more data, but
        // still the end of its command (see the upstream half).
        if (pair.source.close_seen) return WriteStep::Done;
        return write_data(pair.channel, event, pair.offset);
      case Kind::Eof:
        return send_eof(pair.channel);
      case Kind::ExitStatus:
        return ssh_channel_request_send_exit_status(pair.channel, static_cast<int>(event.number)) == SSH_OK
                   ? WriteStep::Done
                   : WriteStep::Failed;
      case Kind::ExitSignal:
        (void)ssh_channel_request_send_exit_signal(pair.channel, event.text.c_str(), event.flag ? 1 : 0,
                                                   event.value.c_str(), event.language.c_str());
        return WriteStep::Done;
      case Kind::Success:
      case Kind::Failure:
        pair.replies.answered(event.kind == Kind::Success);
        return WriteStep::Done;
      default:
        return WriteStep::Done;
    }
  }

  static void finish_inbound(DesktopPair &pair) { finish_event(pair.inbound, pair.link->to_desktop); }

  void serve_inbound(DesktopPair &pair) {
    while (pair.channel != nullptr) {
      if (!pair.inbound) {
        pair.inbound = pair.link->to_desktop.try_pop();
        pair.offset = 0;
        if (!pair.inbound) return;
      }
      if (pair.inbound->kind == Kind::Close) {
        // The upstream channel is closed: the desktop's goes now.
        finish_inbound(pair);
        close_pair(pair);
        pair.replies.clear();
        release_channel(pair.channel, pair.callbacks);
        pair.channel = nullptr;
        pair.source.channel = nullptr;
        pair.source.close_sent = true;
        pair.source.held.reset();
        return;
      }
      WriteStep step = pair.closed_here ? WriteStep::Done : act(pair);
      if (step == WriteStep::Again) return;
      finish_inbound(pair);
      if (step == WriteStep::Failed) close_pair(pair);
    }
  }

  void serve_pairs() {
    for (auto &pair : pairs_) {
      serve_inbound(pair);
      if (pair.channel != nullptr) hand_over(pair.source, pair.link->to_target);
    }
  }

  bool backlogged() const {
    for (const auto &pair : pairs_) {
      if (pair.channel != nullptr && (pair.source.backlogged() || pair.replies.full())) return true;
    }
    return false;
  }

  void take_in() {
    waiter_.take_in(socket_, [this] {
      return std::any_of(pairs_.begin(), pairs_.end(), [](const auto &pair) {
        return pair.channel != nullptr && pair.source.read_ahead_full();
      });
    });
  }

  bool passing_on() const {
    for (const auto &pair : pairs_) {
      if (pair.inbound) return true;
    }
    return false;
  }

  bool all_waiting() {
    if (!authenticated_) return false;
    bool any = false;
    for (auto &pair : pairs_) {
      if (pair.channel == nullptr) continue;
      if (!waits_on_other_side(pair.source, pair.link->to_target)) return false;
      any = true;
    }
    return any;
  }

  ssh_session session_;
  PipeShared &shared_;
  RelayWaiter waiter_{shared_.desktop_wake};
  ssh_counter_struct received_{};
  ssh_counter_struct socket_{};
  std::uint64_t last_packets_ = 0;
  std::uint64_t messages_empty_at_ = UINT64_MAX;
  Clock::time_point last_activity_;
  bool authenticated_ = false;
  int methods_ = kAllMethods;
  unsigned refusals_ = 0;
  Message refusal_;
  Clock::time_point refusal_deadline_;
  Message open_request_;
  std::list<DesktopPair> pairs_;
};

}  // namespace

DesktopEnd run_desktop_session(ssh_session session, PipeShared &shared, std::atomic<bool> &key_exchanged) {
  return DesktopLoop(session, shared).run(key_exchanged);
}

}  // namespace proxy
