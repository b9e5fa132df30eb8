#include "proxy/target_relay.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "proxy/libssh_handles.h"
#include "proxy/relay_io.h"
#include "proxy/relay_rules.h"

namespace proxy {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = RelayEvent::Kind;

struct TargetPair {
  TargetPair() = default;
  TargetPair(const TargetPair &) = delete;
  TargetPair &operator=(const TargetPair &) = delete;
  ~TargetPair() { release_channel(channel.release(), callbacks); }

  ChannelHandle channel;
  std::shared_ptr<RelayLink> link;
  ChannelSource source;
  ssh_channel_callbacks_struct callbacks{};
  // The desktop's event being acted on: one at a time, in order.
  std::optional<RelayEvent> inbound;
  std::size_t offset = 0;
  bool closed_here = false;
};

struct Opening {
  ChannelHandle channel;
  Clock::time_point deadline;
};

// Ends the pair toward the desktop: nothing more is read from the target,
// and the desktop is told to close once what it has been given is out.
void end_pair(TargetPair &pair) {
  if (!pair.closed_here) {
    pair.closed_here = true;
    (void)close_channel(pair.channel.get());
  }
  if (!pair.source.close_seen) {
    pair.source.close_seen = true;
    pair.source.data_done = true;
    pair.source.late.clear();
    pair.source.late.push_back(RelayEvent::of(Kind::Close));
  }
}

// The result of a request: SSH_AGAIN keeps it in flight. Only a request the
// server answers has an answer to pass on (see answered_upstream); the
// desktop half pairs each answer with the oldest of those still unanswered.
WriteStep requested(TargetPair &pair, int rc, bool answered) {
  if (rc == SSH_AGAIN) return WriteStep::Again;
  if (rc != SSH_OK) {
    ssh_session session = ssh_channel_get_session(pair.channel.get());
    if (session_gone(session) || ssh_channel_is_closed(pair.channel.get()) != 0) return WriteStep::Failed;
  }
  if (answered) pair.source.first.push_back(RelayEvent::of(rc == SSH_OK ? Kind::Success : Kind::Failure));
  return WriteStep::Done;
}

// Starts the request of the desktop's event on the upstream channel.
int send_request(ssh_channel channel, const RelayEvent &event) {
  const auto size = [&](std::size_t i) { return static_cast<int>(event.size[i]); };
  switch (event.kind) {
    case Kind::PtyRequest:
      return ssh_channel_request_pty_size(channel, event.text.c_str(), size(0), size(1));
    case Kind::Shell:
      return ssh_channel_request_shell(channel);
    case Kind::Exec:
      return ssh_channel_request_exec(channel, event.text.c_str());
    case Kind::Subsystem:
      return ssh_channel_request_subsystem(channel, event.text.c_str());
    case Kind::Env:
      return ssh_channel_request_env(channel, event.text.c_str(), event.value.c_str());
    case Kind::WindowChange:
      return ssh_channel_change_pty_size(channel, size(0), size(1));
    case Kind::Signal:
      return ssh_channel_request_send_signal(channel, event.text.c_str());
    default:
      // Only the desktop half sends the rest, and none of it goes upstream.
      return SSH_OK;
  }
}

WriteStep act(TargetPair &pair) {
  ssh_channel channel = pair.channel.get();
  const RelayEvent &event = *pair.inbound;
  switch (event.kind) {
    case Kind::Data:
    case Kind::ExtendedData:
      return write_data(channel, event, pair.offset);
    case Kind::Eof:
      return send_eof(channel);
    default:
      return requested(pair, send_request(channel, event), answered_upstream(event.kind));
  }
}

// The desktop's event of the pair has been acted on, or is dropped.
void finish_inbound(TargetPair &pair) { finish_event(pair.inbound, pair.link->to_target); }

// Acts on the desktop's events of one pair until one has to wait.
void serve_inbound(TargetPair &pair) {
  while (!pair.closed_here) {
    if (!pair.inbound) {
      pair.inbound = pair.link->to_target.try_pop();
      pair.offset = 0;
      if (!pair.inbound) return;
    }
    if (pair.inbound->kind == Kind::Close) {
      // The desktop closed: the upstream channel closes first. A client
      // sharing its connection closes as soon as the output has ended, and
      // the exit status comes when the command ends, however long that
      // takes; so the server's end of data, exit status and replies are
      // still passed on until its own close or the end of the session, as
      // a direct connection would get them; only its data no longer. The
      // pair keeps its place among the session's relays meanwhile.
      finish_inbound(pair);
      pair.closed_here = true;
      (void)close_channel(pair.channel.get());
      pair.source.data_done = true;
      return;
    }
    WriteStep step = act(pair);
    if (step == WriteStep::Again) return;
    finish_inbound(pair);
    if (step == WriteStep::Failed) end_pair(pair);
  }
}

class TargetLoop {
 public:
  TargetLoop(TargetSession &session, PipeShared &shared)
      : session_(session),
        shared_(shared),
        keepalive_(shared.limits.keepalive_interval, shared.limits.keepalive_limit, Clock::now()) {}

  void run() {
    ssh_session native = session_.native();
    ssh_set_blocking(native, 0);
    ssh_set_counters(native, &socket_, &received_);
    if (!waiter_.ready()) {
      lose_target();
      return finish();
    }
    if (ssh_event_add_session(waiter_.full(), native) != SSH_OK) lose_target();
    while (!shared_.stop.load()) {
      // Events the desktop half has not taken yet are kept, never dropped;
      // while too many wait, nothing more is read from the server.
      // Likewise while every channel's last event is still on its way to
      // the desktop and libssh holds enough of its data behind it: the rest
      // waits in the socket, not in memory here.
      RelayWaiter::Need need;
      need.waiting = all_waiting();
      need.taking = !backlogged() && !need.waiting;
      // Nothing is read then, yet the server is not silent.
      if (need.waiting) keepalive_.received(Clock::now());
      need.passing_on = need.waiting && passing_on();
      need.flushing = (ssh_get_poll_flags(native) & SSH_WRITE_PENDING) != 0;
      waiter_.wait(need, poll_timeout());
      if (!shared_.target_ended.load() && session_gone(native)) lose_target();
      keep_alive();
      serve_open();
      close_abandoned();
      if (need.taking) take_in();
      // libssh also reads the socket inside channel reads and requests; what
      // it took in there would wait for the next socket event, so the round
      // is repeated until it reads nothing more.
      // Not while backlogged: the pairs' own reads take in little at a time.
      std::uint64_t seen = 0;
      do {
        seen = received_.in_packets;
        serve_pairs();
      } while (need.taking && received_.in_packets != seen);
    }
    finish();
  }

 private:
  bool backlogged() const {
    for (const auto &pair : pairs_) {
      if (pair.source.backlogged()) return true;
    }
    return false;
  }

  void take_in() {
    waiter_.take_in(socket_, [this] {
      return std::any_of(pairs_.begin(), pairs_.end(),
                         [](const auto &pair) { return pair.source.read_ahead_full(); });
    });
  }

  // Some desktop event waits for the server's window or for the session's
  // output to leave.
  bool passing_on() const {
    for (const auto &pair : pairs_) {
      if (pair.inbound) return true;
    }
    return false;
  }

  // An open or an abandoned channel still waits for the server's answer.
  bool all_waiting() {
    if (pairs_.empty() || opening_ || !abandoned_.empty()) return false;
    for (auto &pair : pairs_) {
      if (!waits_on_other_side(pair.source, pair.link->to_desktop)) return false;
    }
    return true;
  }

  void serve_pairs() {
    for (auto it = pairs_.begin(); it != pairs_.end();) {
      serve_inbound(*it);
      hand_over(it->source, it->link->to_desktop);
      if (it->source.close_sent && !it->source.held) {
        end_pair(*it);
        it = pairs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Sends a keep-alive after a silence, and gives the server up when too
  // many have gone unanswered (see KeepAlive).
  void keep_alive() {
    if (shared_.target_ended.load()) return;
    Clock::time_point now = Clock::now();
    if (received_.in_packets != last_packets_) {
      last_packets_ = received_.in_packets;
      keepalive_.received(now);
    }
    switch (keepalive_.on_timer(now)) {
      case KeepAlive::Action::Send:
        (void)session_.send_keepalive();
        break;
      case KeepAlive::Action::TimedOut:
        lose_target();
        break;
      case KeepAlive::Action::None:
        break;
    }
  }

  int poll_timeout() const {
    Clock::time_point wake = Clock::now() + std::chrono::seconds(1);
    if (opening_) wake = std::min(wake, opening_->deadline);
    if (!shared_.target_ended.load()) wake = std::min(wake, keepalive_.next_due());
    auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000));
  }

  void lose_target() {
    if (shared_.target_ended.exchange(true)) return;
    if (waiter_.ready()) ssh_event_remove_session(waiter_.full(), session_.native());
    opening_.reset();
    abandoned_.clear();
    for (auto &pair : pairs_) {
      pair.closed_here = true;  // nothing can be sent upstream any more
      finish_inbound(pair);
      pair.source.first.clear();
      pair.source.data_done = true;
      if (!pair.source.close_seen) {
        pair.source.close_seen = true;
        pair.source.late.clear();
        pair.source.late.push_back(RelayEvent::of(Kind::Close));
      }
    }
  }

  bool open_requested() {
    std::lock_guard lock(shared_.mutex);
    return shared_.open_requested && !shared_.open_result;
  }

  void answer_open(std::shared_ptr<RelayLink> link) {
    {
      std::lock_guard lock(shared_.mutex);
      shared_.open_requested = false;
      shared_.open_result = std::move(link);
    }
    shared_.desktop_wake.signal();
  }

  void serve_open() {
    if (!opening_) {
      if (!open_requested()) return;
      if (shared_.target_ended.load()) return answer_open(nullptr);
      ChannelHandle channel(ssh_channel_new(session_.native()));
      if (!channel) return answer_open(nullptr);
      opening_ = Opening{std::move(channel), Clock::now() + shared_.limits.upstream_open};
    }
    int rc = ssh_channel_open_session(opening_->channel.get());
    if (rc == SSH_AGAIN && Clock::now() < opening_->deadline) return;
    if (rc != SSH_OK) {
      // Refused, failed or too late: the upstream reason is not passed on.
      // One that is only late may still be confirmed, and would then hold
      // one of the server's sessions: it is closed when the answer comes.
      if (rc == SSH_AGAIN) abandoned_.push_back(std::move(opening_->channel));
      opening_.reset();
      return answer_open(nullptr);
    }
    auto &pair = pairs_.emplace_back();
    pair.channel = std::move(opening_->channel);
    opening_.reset();
    pair.link =
        std::make_shared<RelayLink>(shared_.limits.queue_capacity, shared_.desktop_wake, shared_.target_wake);
    pair.source.channel = pair.channel.get();
    pair.source.received = &received_;
    install_source_callbacks(pair.channel.get(), pair.callbacks, pair.source);
    answer_open(pair.link);
  }

  // Channels given up on while opening: closed once the server confirms
  // them, dropped once it refuses them.
  void close_abandoned() {
    abandoned_.remove_if([](ChannelHandle &channel) {
      int rc = ssh_channel_open_session(channel.get());
      if (rc == SSH_AGAIN) return false;
      if (rc == SSH_OK) (void)close_channel(channel.get());
      return true;
    });
  }

  void finish() {
    // Relays still running are abandoned where they stand: nothing more is
    // sent on their channels, and libssh frees them with the session.
    for (auto &pair : pairs_) {
      (void)ssh_remove_channel_callbacks(pair.channel.get(), &pair.callbacks);
      (void)pair.channel.release();
    }
    pairs_.clear();
    opening_.reset();
    abandoned_.clear();
    if (!shared_.target_ended.load() && waiter_.ready()) {
      settle_for_disconnect(session_.native(), waiter_.full(), received_, Clock::now() + kSettleLimit);
    }
    ssh_set_counters(session_.native(), nullptr, nullptr);
    // Says goodbye (unless the target already ended), closes and releases.
    session_.disconnect(kTargetDisconnectText);
  }

  TargetSession &session_;
  PipeShared &shared_;
  RelayWaiter waiter_{shared_.target_wake};
  ssh_counter_struct received_{};
  ssh_counter_struct socket_{};
  std::uint64_t last_packets_ = 0;
  KeepAlive keepalive_;
  std::optional<Opening> opening_;
  std::list<ChannelHandle> abandoned_;
  std::list<TargetPair> pairs_;
};

}  // namespace

void run_target_relay(TargetSession &session, PipeShared &shared) { TargetLoop(session, shared).run(); }

}  // namespace proxy
