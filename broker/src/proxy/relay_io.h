#pragma once
// The channel work both threads of a pipe connection share: moving what a
// libssh channel received toward the other thread in order, and writing data
// the other thread sent within the peer's window. Only the proxy module
// includes this header.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "proxy/relay_queue.h"

namespace proxy {

// True once the session can carry nothing more.
bool session_gone(ssh_session session);

// What one channel has received and not yet handed over. libssh keeps the
// data in the channel's own buffers until read here, so a full queue leaves
// it there and the channel's window stays closed. Requests and control
// messages arrive in callbacks or messages instead: `first` is handed over
// before the buffered data (a request precedes the data that follows it),
// `late` only once the buffers are empty (end of data, exit status and close
// come after the data the peer sent before them).
struct ChannelSource {
  ssh_channel channel = nullptr;
  // The session's count of packets taken in (see next_data in the source).
  const ssh_counter_struct *received = nullptr;
  std::optional<RelayEvent> held;
  std::deque<RelayEvent> first;
  std::deque<RelayEvent> late;
  // Nothing more is read from the channel's buffers.
  bool data_done = false;
  bool close_seen = false;
  bool close_sent = false;
  // The packet count at which each buffer (data, standard error) was last
  // found empty: reading it again before another packet has come would only
  // make libssh poll its socket for nothing.
  std::uint64_t empty_at[2] = {UINT64_MAX, UINT64_MAX};
  // What libssh holds unread in each buffer (data, standard error), as its
  // data callback last reported it; zero once read.
  std::uint32_t buffered[2] = {0, 0};
  // A buffer to read the next data into, taken back from the other thread.
  RelayBytes spare;

  void add_late(RelayEvent event) { late.push_back(std::move(event)); }
  // Nothing is dropped here: once this many events wait, the owning thread
  // stops reading from its peer until the other thread has taken some.
  static constexpr std::size_t kBacklog = 64;
  bool backlogged() const { return first.size() + late.size() >= kBacklog; }
  // While the event before is still being passed on, libssh may take in
  // this much more of the channel's data; beyond it, the channel needs
  // nothing from the socket until that event is out.
  static constexpr std::uint32_t kReadAhead = 64 * 1024;
  bool read_ahead_full() const { return buffered[0] + buffered[1] >= kReadAhead; }
};

// Polls at most this many times in a row to take in what a session's socket
// already holds (libssh reads it 4 KiB a poll).
inline constexpr int kIntake = 16;

// After something happened, the next message usually follows within
// microseconds: the other thread's hand-off, or the server's answer to what
// was just sent. Waiting for it without sleeping for this long first saves
// the thread a wake-up, the largest share of a small round trip through the
// two threads. It pays only while some processor is idle: on a busy machine
// the spinning thread takes the processor from the very work it waits for,
// so it then sleeps at once. At most a quarter of the processors spin at a
// time, so that busy sessions do not take them from the ones with work.
inline constexpr std::chrono::microseconds kBusyPoll{200};
// While spinning, the socket is polled this often; the other thread's
// hand-offs are seen at once, without a system call.
inline constexpr std::chrono::microseconds kSpinPollEvery{4};

// While a thread waits on the other side, its session's socket is still
// looked at this often, so that the peer's own requests (keep-alives) are
// answered; a look takes in at most 4 KiB, within the channels' windows.
inline constexpr std::chrono::milliseconds kWaitingLook{1000};

// How one relay thread waits: on its session's socket and its wake-up (the
// full event), or on the wake-up alone (the idle event) while the socket has
// to be left unread. Owns both events; the session is added to the full one
// by the loop.
class RelayWaiter {
 public:
  explicit RelayWaiter(LoopWake &wake);
  ~RelayWaiter();
  RelayWaiter(const RelayWaiter &) = delete;
  RelayWaiter &operator=(const RelayWaiter &) = delete;

  bool ready() const { return full_ != nullptr && idle_ != nullptr; }
  ssh_event full() const { return full_; }

  // What the loop needs of its next wait.
  struct Need {
    // The loop takes in from its peer now.
    bool taking = false;
    // Every channel's last event is still on its way to the other thread,
    // and libssh holds enough behind it: the rest may wait in the socket.
    bool waiting = false;
    // An event from the other thread waits for the peer's window or for
    // output to leave.
    bool passing_on = false;
    // libssh holds output that has not left yet.
    bool flushing = false;
  };

  // One wait of at most `timeout_ms`. While taking, the socket is polled;
  // while only waiting, it is looked at every kWaitingLook (and its output
  // flushed only when an event being passed on needs it); otherwise only
  // when output has to leave. Libssh flushes only in a poll of the session,
  // which also reads a little. Afterwards a wake-up that some poll has seen
  // is drained, and later signals are told apart from the ones before.
  void wait(const Need &need, int timeout_ms);

  // Takes in what the session's socket already holds before the pairs are
  // served, so that each event carries what has come, not one packet. It
  // stops when a poll brings nothing or when `read_ahead_full` says some
  // channel has its fill. Not when the other thread waits for the next
  // event: handing over each packet as it comes made a stream of small
  // events, each waking that thread (an upload ran at half the speed).
  template <class ReadAheadFull>
  void take_in(const ssh_counter_struct &socket, ReadAheadFull read_ahead_full) {
    for (int polls = 0; polls < kIntake; ++polls) {
      if (read_ahead_full()) return;
      const std::uint64_t bytes = socket.in_bytes;
      (void)ssh_event_dopoll(full_, 0);
      if (socket.in_bytes == bytes) return;
    }
  }

 private:
  bool spin(ssh_event event);

  LoopWake &wake_;
  ssh_event full_ = nullptr;
  ssh_event idle_ = nullptr;
  // Set by the wake-up's poll callback, also inside libssh's own polls.
  bool woken_ = false;
  std::uint64_t seen_ = 0;
  bool busy_ = false;
  std::chrono::steady_clock::time_point looked_ = std::chrono::steady_clock::now();
};

// Whether the owning thread can leave its session's socket unread for this
// channel: its event is still on its way and libssh holds enough behind it.
bool waits_on_other_side(const ChannelSource &source, EventQueue &queue);

// Hands over as much as the queue takes, reading data into buffers the
// other thread gave back. True when something moved.
bool hand_over(ChannelSource &source, EventQueue &queue);

// The consumer is done with the event it took from `queue` (acted on or
// dropped): its data buffer goes back to the producer.
void finish_event(std::optional<RelayEvent> &taken, EventQueue &queue);

// Writes the rest of a data event (from `offset`) within the channel's
// window; extended data goes out as standard error. Done: all written;
// Again: the window, a key re-exchange or output of the session not yet
// flushed holds the rest back; Failed: the session behind the channel has
// ended.
enum class WriteStep { Done, Again, Failed };
WriteStep write_data(ssh_channel channel, const RelayEvent &event, std::size_t &offset);

// Sends end of data. libssh queues the message, marks the channel as ended
// and then tries to flush; SSH_AGAIN only says that the socket was not
// writable yet. The message leaves with the next writable poll, ahead of
// whatever is queued after it (the exit status), so that is not a failure.
WriteStep send_eof(ssh_channel channel);

// Sends end of data (unless sent already) and close. libssh's close gives up
// before queueing the close message when its end of data could not be
// flushed at once (SSH_AGAIN), although that end of data is queued and marked
// sent; asked again, it queues the close. Failures are the caller's to ignore.
int close_channel(ssh_channel channel);

// Readies a session for its disconnect message, so that the message really
// leaves. libssh writes a packet at once only when a poll has seen the
// socket writable since its last write; otherwise it queues it, and its
// disconnect ends the session right after queueing the message, which is
// then lost. Packets still arriving (data on abandoned channels, a reply to
// a keep-alive) make libssh write answers of its own, each spending that
// writable state. So the session is polled in `event` until one round has
// neither taken in a packet (`received` is the session's packet counter)
// nor had output pending, or `deadline` passes: the socket has then been
// seen writable since the last write, and the disconnect that follows
// writes its message directly. The session leaves `event`.
void settle_for_disconnect(ssh_session session, ssh_event event, const ssh_counter_struct &received,
                           std::chrono::steady_clock::time_point deadline);
// How long a session ending with a disconnect is given to settle.
inline constexpr std::chrono::milliseconds kSettleLimit{800};

// Unhooks the callbacks (libssh may keep a freed channel until the peer's
// close arrives) and frees the channel.
void release_channel(ssh_channel channel, ssh_channel_callbacks_struct &callbacks);

// Channel callbacks that append end of data, close and the target's exit
// reports to `late` of the ChannelSource given as userdata.
void install_source_callbacks(ssh_channel channel, ssh_channel_callbacks_struct &callbacks,
                              ChannelSource &source);

}  // namespace proxy
