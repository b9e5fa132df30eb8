#include "proxy/relay_io.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/load.h"

namespace proxy {

namespace {

std::atomic<unsigned> spinners{0};

unsigned spinner_limit() {
  static const unsigned limit = std::max(1u, std::thread::hardware_concurrency() / 4);
  return limit;
}

void pause_processor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The wake-up only has to end the poll and be noted. It is drained by the
// loop itself, right before it looks at the queues: libssh also polls the
// session's event inside channel reads, and a wake-up drained there would be
// lost.
int note_wakeup(socket_t, int, void *woken) {
  *static_cast<bool *>(woken) = true;
  return 0;
}

void on_eof(ssh_session, ssh_channel, void *userdata) {
  static_cast<ChannelSource *>(userdata)->add_late(RelayEvent::of(RelayEvent::Kind::Eof));
}

void on_close(ssh_session, ssh_channel, void *userdata) {
  auto *source = static_cast<ChannelSource *>(userdata);
  if (source->close_seen) return;
  source->close_seen = true;
  source->late.push_back(RelayEvent::of(RelayEvent::Kind::Close));
}

void on_exit_status(ssh_session, ssh_channel, int status, void *userdata) {
  RelayEvent event = RelayEvent::of(RelayEvent::Kind::ExitStatus);
  event.number = static_cast<std::uint32_t>(status);
  static_cast<ChannelSource *>(userdata)->add_late(std::move(event));
}

void on_exit_signal(ssh_session, ssh_channel, const char *signal, int core, const char *errmsg,
                    const char *lang, void *userdata) {
  RelayEvent event = RelayEvent::of(RelayEvent::Kind::ExitSignal);
  event.text = signal != nullptr ? signal : "";
  event.flag = core != 0;
  event.value = errmsg != nullptr ? errmsg : "";
  event.language = lang != nullptr ? lang : "";
  static_cast<ChannelSource *>(userdata)->add_late(std::move(event));
}

void on_signal(ssh_session, ssh_channel, const char *signal, void *userdata) {
  RelayEvent event = RelayEvent::of(RelayEvent::Kind::Signal);
  event.text = signal != nullptr ? signal : "";
  static_cast<ChannelSource *>(userdata)->first.push_back(std::move(event));
}

// libssh reports what it holds unread; nothing is taken here, so the window
// it grants the peer counts that data (see read_all).
int on_data(ssh_session, ssh_channel, void *, std::uint32_t len, int is_stderr, void *userdata) {
  static_cast<ChannelSource *>(userdata)->buffered[is_stderr != 0 ? 1 : 0] = len;
  return 0;
}

// Takes all that libssh holds in one buffer, >0 bytes read, 0 nothing
// buffered, <0 nothing more will come. All of it: after a read libssh
// re-opens the channel's window to its full size without counting what is
// still unread, so a partial read lets the peer send ever more into a
// buffer that only grows.
int read_all(ChannelSource &source, bool is_stderr, RelayEvent &event) {
  int buffer = is_stderr ? 1 : 0;
  int held = ssh_channel_poll(source.channel, buffer);
  if (held <= 0) {
    if (held == 0) source.buffered[buffer] = 0;
    return held;
  }
  // Grows a reused buffer only when it is too small.
  event.bytes.resize(static_cast<std::size_t>(held));
  int n = ssh_channel_read_nonblocking(source.channel, event.bytes.data(), static_cast<std::uint32_t>(held),
                                       buffer);
  if (n >= 0) {
    event.bytes.resize(static_cast<std::size_t>(n));
    source.buffered[buffer] = 0;
  }
  return n;
}
bool push(std::optional<RelayEvent> &held, EventQueue &queue) {
  if (!held) return true;
  if (!queue.try_push(*held)) return false;
  held.reset();
  return true;
}

// Next buffered data event, or nothing. `drained` tells that both buffers
// are known empty with nothing taken in since: a read of an empty buffer
// makes libssh read the socket, which can put new data in the other buffer
// (or this one) after it was looked at, and end of data must not overtake
// that data. A buffer known empty at the current packet count is not read
// again: that read would only make libssh poll its socket.
// Data that comes after the channel's reader has gone (the desktop closed
// its channel while the server still sends) is read and dropped, as a peer
// that has closed its end does. Left in libssh's buffer it would count as
// read-ahead and hold up the intake of the whole session for as long as the
// server takes to finish the command.
void drop_unread(ChannelSource &source) {
  if (source.channel == nullptr) return;
  char sink[16 * 1024];
  for (int buffer : {0, 1}) {
    if (source.buffered[buffer] == 0) continue;
    source.buffered[buffer] = 0;
    while (ssh_channel_poll(source.channel, buffer) > 0) {
      if (ssh_channel_read_nonblocking(source.channel, sink, sizeof sink, buffer) <= 0) break;
    }
  }
}

std::optional<RelayEvent> next_data(ChannelSource &source, EventQueue &queue, bool &drained) {
  drained = false;
  if (source.data_done) {
    drop_unread(source);
    drained = true;
    return std::nullopt;
  }
  auto packets = [&] { return source.received != nullptr ? source.received->in_packets : 0; };
  auto known_empty = [&](int buffer) {
    return source.received != nullptr && source.empty_at[buffer] == packets() &&
           !session_gone(ssh_channel_get_session(source.channel));
  };
  for (int pass = 0; pass < 4; ++pass) {
    std::uint64_t seen = packets();
    for (int buffer : {0, 1}) {
      if (known_empty(buffer)) continue;
      bool is_stderr = buffer == 1;
      RelayEvent event = RelayEvent::of(is_stderr ? RelayEvent::Kind::ExtendedData : RelayEvent::Kind::Data);
      if (is_stderr) event.number = 1;  // SSH_EXTENDED_DATA_STDERR, the only type libssh delivers
      if (source.spare.capacity() == 0) source.spare = queue.take_spare();
      event.bytes = std::move(source.spare);
      int n = read_all(source, is_stderr, event);
      if (n >= 0 || n == SSH_EOF) source.empty_at[buffer] = packets();
      if (n > 0) return event;
      event.bytes.clear();
      source.spare = std::move(event.bytes);
      if (n == SSH_ERROR && !source.close_seen) {
        // The channel or its session is gone without a close message.
        source.close_seen = true;
        source.late.push_back(RelayEvent::of(RelayEvent::Kind::Close));
      }
    }
    if (source.received == nullptr || packets() == seen || (known_empty(0) && known_empty(1))) {
      drained = true;
      return std::nullopt;
    }
  }
  // Still taking in packets: the caller comes back in its next round.
  return std::nullopt;
}

}  // namespace

bool session_gone(ssh_session session) {
  return ssh_is_connected(session) == 0 || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

bool waits_on_other_side(const ChannelSource &source, EventQueue &queue) {
  // The queue's lock only when the read-ahead is full: this runs for every
  // pair on every round of both threads.
  return source.read_ahead_full() && (source.held || !queue.has_room());
}

bool hand_over(ChannelSource &source, EventQueue &queue) {
  bool moved = false;
  while (!source.close_sent) {
    if (!push(source.held, queue)) return moved;
    // Nothing more is taken from the channel until the last event is gone.
    if (!queue.has_room()) return moved;
    if (!source.first.empty()) {
      source.held.emplace(std::move(source.first.front()));
      source.first.pop_front();
      moved = true;
      continue;
    }
    bool drained = true;
    if (!source.close_seen || !source.late.empty()) {
      if (auto data = next_data(source, queue, drained)) {
        source.held.emplace(std::move(*data));
        moved = true;
        continue;
      }
    }
    if (!drained || source.late.empty()) return moved;
    if (source.late.front().kind == RelayEvent::Kind::Close) source.close_sent = true;
    source.held.emplace(std::move(source.late.front()));
    source.late.pop_front();
    moved = true;
  }
  (void)push(source.held, queue);
  return moved;
}

void finish_event(std::optional<RelayEvent> &taken, EventQueue &queue) {
  if (!taken) return;
  RelayBytes spent = std::move(taken->bytes);
  taken.reset();
  queue.done(std::move(spent));
}

WriteStep write_data(ssh_channel channel, const RelayEvent &event, std::size_t &offset) {
  ssh_session session = ssh_channel_get_session(channel);
  while (offset < event.bytes.size()) {
    // Only once what the session wrote before has left: libssh would
    // otherwise queue all the window allows in memory of its own.
    if ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0)
      return session_gone(session) ? WriteStep::Failed : WriteStep::Again;
    std::uint32_t window = ssh_channel_window_size(channel);
    if (window == 0)
      return session_gone(ssh_channel_get_session(channel)) ? WriteStep::Failed : WriteStep::Again;
    auto n = static_cast<std::uint32_t>(std::min<std::size_t>(event.bytes.size() - offset, window));
    const std::uint8_t *from = event.bytes.data() + offset;
    int rc = event.kind == RelayEvent::Kind::ExtendedData ? ssh_channel_write_stderr(channel, from, n)
                                                          : ssh_channel_write(channel, from, n);
    if (rc < 0) return WriteStep::Failed;
    if (rc == 0) return session_gone(ssh_channel_get_session(channel)) ? WriteStep::Failed : WriteStep::Again;
    offset += static_cast<std::size_t>(rc);
  }
  return WriteStep::Done;
}

WriteStep send_eof(ssh_channel channel) {
  int rc = ssh_channel_send_eof(channel);
  if (rc == SSH_OK) return WriteStep::Done;
  if (rc == SSH_AGAIN && !session_gone(ssh_channel_get_session(channel))) return WriteStep::Done;
  return WriteStep::Failed;
}

int close_channel(ssh_channel channel) {
  int rc = ssh_channel_close(channel);
  if (rc == SSH_AGAIN) rc = ssh_channel_close(channel);
  return rc;
}

void settle_for_disconnect(ssh_session session, ssh_event event, const ssh_counter_struct &received,
                           std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    std::uint64_t seen = received.in_packets;
    bool pending = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0;
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) break;
    (void)ssh_event_dopoll(event, static_cast<int>(std::min<decltype(left)>(left, 20)));
    if (!pending && received.in_packets == seen) break;
  }
  ssh_event_remove_session(event, session);
}

void release_channel(ssh_channel channel, ssh_channel_callbacks_struct &callbacks) {
  if (channel == nullptr) return;
  (void)ssh_remove_channel_callbacks(channel, &callbacks);
  ssh_channel_free(channel);
}

void install_source_callbacks(ssh_channel channel, ssh_channel_callbacks_struct &callbacks,
                              ChannelSource &source) {
  std::memset(&callbacks, 0, sizeof callbacks);
  callbacks.userdata = &source;
  callbacks.channel_eof_function = on_eof;
  callbacks.channel_close_function = on_close;
  callbacks.channel_exit_status_function = on_exit_status;
  callbacks.channel_exit_signal_function = on_exit_signal;
  callbacks.channel_signal_function = on_signal;
  callbacks.channel_data_function = on_data;
  ssh_callbacks_init(&callbacks);
  ssh_set_channel_callbacks(channel, &callbacks);
}

RelayWaiter::RelayWaiter(LoopWake &wake) : wake_(wake), full_(ssh_event_new()), idle_(ssh_event_new()) {
  for (ssh_event event : {full_, idle_}) {
    if (event != nullptr) ssh_event_add_fd(event, wake_.fd(), POLLIN, note_wakeup, &woken_);
  }
  seen_ = wake_.posted();
}

RelayWaiter::~RelayWaiter() {
  for (ssh_event event : {full_, idle_}) {
    if (event == nullptr) continue;
    ssh_event_remove_fd(event, wake_.fd());
    ssh_event_free(event);
  }
}

// True when something came within kBusyPoll: a signal of the other thread
// (seen without a system call) or an event of the polled socket.
bool RelayWaiter::spin(ssh_event event) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point polled = start - kSpinPollEvery;
  for (Clock::time_point now = start; now - start < kBusyPoll; now = Clock::now()) {
    if (wake_.posted() != seen_) return true;
    if (now - polled >= kSpinPollEvery) {
      polled = now;
      if (ssh_event_dopoll(event, 0) != SSH_AGAIN) return true;
    } else {
      pause_processor();
    }
  }
  return false;
}

void RelayWaiter::wait(const Need &need, int timeout_ms) {
  const auto now = std::chrono::steady_clock::now();
  const bool look = need.waiting && now - looked_ >= kWaitingLook;
  if (!need.waiting || look) looked_ = now;
  const bool polling = need.taking || look || (need.waiting ? need.passing_on : need.flushing);
  ssh_event event = polling ? full_ : idle_;
  bool came = false;
  if (busy_ && platform::processor_to_spare()) {
    if (spinners.fetch_add(1, std::memory_order_relaxed) < spinner_limit()) came = spin(event);
    spinners.fetch_sub(1, std::memory_order_relaxed);
  }
  if (!came) {
    if (wake_.sleep_after(seen_)) {
      came = ssh_event_dopoll(event, timeout_ms) != SSH_AGAIN;
      wake_.woke();
    } else {
      came = true;
    }
  }
  busy_ = came;
  // Only a wake-up some poll has seen needs draining (a read saved).
  if (std::exchange(woken_, false)) wake_.drain();
  seen_ = wake_.posted();
}

}  // namespace proxy
