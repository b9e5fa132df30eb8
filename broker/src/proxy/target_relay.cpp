#include "proxy/target_relay.h"

#include <poll.h>

#include <chrono>
#include <list>
#include <memory>
#include <optional>

#include "proxy/libssh_handles.h"
#include "proxy/relay_io.h"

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

// The wake-up only has to end the poll. It is drained by the loop itself,
// right before it looks at the queues: libssh also polls the session's
// event inside channel reads, and a wake-up drained there would be lost.
int note_wakeup(socket_t, int, void *) { return 0; }

// Ends the pair toward the desktop: nothing more is read from the target,
// and the desktop is told to close once what it has been given is out.
void end_pair(TargetPair &pair) {
  if (!pair.closed_here) {
    pair.closed_here = true;
    (void)ssh_channel_close(pair.channel.get());
  }
  if (!pair.source.close_seen) {
    pair.source.close_seen = true;
    pair.source.data_done = true;
    pair.source.late.clear();
    pair.source.late.push_back(RelayEvent::of(Kind::Close));
  }
}

// The result of a request the target answers: SSH_AGAIN keeps it in flight.
WriteStep requested(TargetPair &pair, int rc, bool wants_reply) {
  if (rc == SSH_AGAIN) return WriteStep::Again;
  if (rc == SSH_OK) {
    if (wants_reply) pair.source.first.push_back(RelayEvent::of(Kind::Success));
    return WriteStep::Done;
  }
  ssh_session session = ssh_channel_get_session(pair.channel.get());
  if (session_gone(session) || ssh_channel_is_closed(pair.channel.get()) != 0) return WriteStep::Failed;
  pair.source.first.push_back(RelayEvent::of(Kind::Failure));
  return WriteStep::Done;
}

WriteStep act(TargetPair &pair) {
  ssh_channel channel = pair.channel.get();
  const RelayEvent &event = *pair.inbound;
  switch (event.kind) {
    case Kind::Data:
    case Kind::ExtendedData:
      return write_data(channel, event, pair.offset);
    case Kind::Eof:
      return ssh_channel_send_eof(channel) == SSH_OK ? WriteStep::Done : WriteStep::Failed;
    case Kind::PtyRequest:
      return requested(
          pair,
          ssh_channel_request_pty_size(channel, event.text.c_str(), static_cast<int>(event.size[0]),
                                       static_cast<int>(event.size[1])),
          true);
    case Kind::Shell:
      return requested(pair, ssh_channel_request_shell(channel), true);
    case Kind::Exec:
      return requested(pair, ssh_channel_request_exec(channel, event.text.c_str()), true);
    case Kind::Subsystem:
      return requested(pair, ssh_channel_request_subsystem(channel, event.text.c_str()), true);
    case Kind::Env:
      return requested(pair, ssh_channel_request_env(channel, event.text.c_str(), event.value.c_str()), true);
    case Kind::WindowChange:
      return requested(pair,
                       ssh_channel_change_pty_size(channel, static_cast<int>(event.size[0]),
                                                   static_cast<int>(event.size[1])),
                       false);
    case Kind::Signal:
      return requested(pair, ssh_channel_request_send_signal(channel, event.text.c_str()), false);
    default:
      // Only the desktop half sends the rest, and none of it goes upstream.
      return WriteStep::Done;
  }
}

// Acts on the desktop's events of one pair until one has to wait.
void serve_inbound(TargetPair &pair) {
  while (!pair.closed_here) {
    if (!pair.inbound) {
      pair.inbound = pair.link->to_target.try_pop();
      pair.offset = 0;
      if (!pair.inbound) return;
    }
    if (pair.inbound->kind == Kind::Close) {
      // The desktop closed: the upstream channel closes first, then the
      // desktop's, and nothing the target still sends is passed on.
      pair.inbound.reset();
      pair.source.first.clear();
      end_pair(pair);
      return;
    }
    WriteStep step = act(pair);
    if (step == WriteStep::Again) return;
    pair.inbound.reset();
    if (step == WriteStep::Failed) end_pair(pair);
  }
}

class TargetLoop {
 public:
  TargetLoop(TargetSession &session, PipeShared &shared) : session_(session), shared_(shared) {}

  void run() {
    ssh_session native = session_.native();
    ssh_set_blocking(native, 0);
    ssh_set_counters(native, nullptr, &received_);
    event_ = ssh_event_new();
    if (event_ == nullptr) {
      lose_target();
      return finish();
    }
    ssh_event_add_fd(event_, shared_.target_wake.fd(), POLLIN, note_wakeup, nullptr);
    if (ssh_event_add_session(event_, native) != SSH_OK) lose_target();
    while (!shared_.stop.load()) {
      (void)ssh_event_dopoll(event_, poll_timeout());
      shared_.target_wake.drain();
      if (!shared_.target_ended.load() && session_gone(native)) lose_target();
      serve_open();
      // libssh also reads the socket inside channel reads and requests; what
      // it took in there would wait for the next socket event, so the round
      // is repeated until it reads nothing more.
      std::uint64_t seen = 0;
      do {
        seen = received_.in_packets;
        serve_pairs();
      } while (received_.in_packets != seen);
    }
    finish();
  }

 private:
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

  int poll_timeout() const {
    if (!opening_) return 1000;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opening_->deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000));
  }

  void lose_target() {
    if (shared_.target_ended.exchange(true)) return;
    if (event_ != nullptr) ssh_event_remove_session(event_, session_.native());
    opening_.reset();
    for (auto &pair : pairs_) {
      pair.closed_here = true;  // nothing can be sent upstream any more
      pair.inbound.reset();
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

  void finish() {
    // Relays still running are abandoned where they stand: nothing more is
    // sent on their channels, and libssh frees them with the session.
    for (auto &pair : pairs_) {
      (void)ssh_remove_channel_callbacks(pair.channel.get(), &pair.callbacks);
      (void)pair.channel.release();
    }
    pairs_.clear();
    opening_.reset();
    if (!shared_.target_ended.load()) settle_for_disconnect(session_.native(), event_, received_);
    if (event_ != nullptr) {
      ssh_event_remove_fd(event_, shared_.target_wake.fd());
      ssh_event_free(event_);
      event_ = nullptr;
    }
    ssh_set_counters(session_.native(), nullptr, nullptr);
    // Says goodbye (unless the target already ended), closes and releases.
    session_.disconnect(kTargetDisconnectText);
  }

  TargetSession &session_;
  PipeShared &shared_;
  ssh_event event_ = nullptr;
  ssh_counter_struct received_{};
  std::optional<Opening> opening_;
  std::list<TargetPair> pairs_;
};

}  // namespace

void run_target_relay(TargetSession &session, PipeShared &shared) { TargetLoop(session, shared).run(); }

}  // namespace proxy
