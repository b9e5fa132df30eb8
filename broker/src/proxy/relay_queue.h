#pragma once
// What crosses between the two threads of one pipe connection: channel
// events, the bounded queues that carry them, and the wake-ups that let each
// thread sleep in its own poll.
//
// No queue here grows without bound: a producer that finds its queue full
// keeps the event and stops reading from its channel, so the SSH window of
// that channel closes and the peer waits.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace proxy {

// Leaves new elements of a vector uninitialised: a buffer about to be read
// into is not first filled with zeros.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() noexcept = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept {}  // NOLINT
  template <class U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

// Channel data on its way from one session to the other. It is not zeroed
// when released: both sessions carry it encrypted, and libssh's own buffers
// hold the same bytes unzeroed; a pass over every relayed byte would buy
// nothing. Buffers go back to their producer for reuse (EventQueue::done).
using RelayBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

struct RelayEvent {
  enum class Kind : std::uint8_t {
    Data,
    ExtendedData,
    Eof,
    Close,
    PtyRequest,
    Shell,
    Exec,
    Subsystem,
    Env,
    WindowChange,
    Signal,
    X11Request,
    ExitStatus,
    ExitSignal,
    Success,
    Failure,
  };
  Kind kind = Kind::Data;
  // Extended-data type code, or exit status.
  std::uint32_t number = 0;
  // Terminal size: columns, rows, pixel width, pixel height.
  std::array<std::uint32_t, 4> size{};
  // Exit signal: core dumped.
  bool flag = false;
  // Terminal type, command, subsystem, variable name, signal name.
  std::string text;
  // Variable value, exit-signal error message.
  std::string value;
  // Exit-signal language tag.
  std::string language;
  // Channel data.
  RelayBytes bytes;

  static RelayEvent of(Kind kind) {
    RelayEvent event;
    event.kind = kind;
    return event;
  }
};

// An eventfd: signal() from any thread makes fd() readable until drain().
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup &) = delete;
  Wakeup &operator=(const Wakeup &) = delete;
  int fd() const { return fd_; }
  void signal() const noexcept;
  void drain() const noexcept;

 private:
  int fd_;
};

// Tells the thread that owns it that another thread has handed it something
// (an event, room in a queue, an open's answer, a stop). The owner sleeps in
// a poll that includes fd(); a write there costs a system call on each side,
// so it is made only while the owner says it sleeps. Between its sleeps the
// owner watches posted(), which every signal counts up.
class LoopWake {
 public:
  int fd() const { return wakeup_.fd(); }
  // Any thread.
  void signal() noexcept;
  // The owner: signals so far. Taken before it looks at what it was handed,
  // so that a later signal is told apart.
  std::uint64_t posted() const noexcept { return posted_.load(); }
  // The owner, right before it sleeps: false when a signal came after `seen`
  // (it must not sleep then). Otherwise signals write fd() until woke().
  bool sleep_after(std::uint64_t seen) noexcept;
  void woke() noexcept { sleeping_.store(false); }
  void drain() const noexcept { wakeup_.drain(); }

 private:
  Wakeup wakeup_;
  std::atomic<std::uint64_t> posted_{0};
  std::atomic<bool> sleeping_{false};
};

// One direction of one relayed channel pair. Single producer thread, single
// consumer thread; each side is woken when the other makes progress.
//
// The event the consumer is acting on counts against the capacity until it
// says it is done with it: with a capacity of one, the producer reads the
// next event only once the previous one has been passed on.
class EventQueue {
 public:
  EventQueue(std::size_t capacity, LoopWake &consumer, LoopWake &producer)
      : capacity_(capacity), consumer_(consumer), producer_(producer) {}
  // False (and the event left with the caller) when the queue is full. A
  // close is always taken: it carries nothing, and whoever ends a pair must
  // be able to say so.
  bool try_push(RelayEvent &event);
  // The next event; it stays counted until done().
  std::optional<RelayEvent> try_pop();
  // The consumer has acted on (or dropped) the event it popped last. Its
  // data buffer, if it still has one, goes back to the producer for reuse.
  void done(RelayBytes spent = {});
  // Whether try_push would take a data event now.
  bool has_room();
  // The producer: a buffer to read the next data into, empty but with room
  // when one came back.
  RelayBytes take_spare();

 private:
  // Buffers kept for reuse: enough for a streaming channel to allocate
  // nothing, few enough that an idle one holds little.
  static constexpr std::size_t kSpares = 2;
  std::mutex mutex_;
  std::deque<RelayEvent> events_;
  std::vector<RelayBytes> spares_;
  bool in_hand_ = false;
  std::size_t capacity_;
  LoopWake &consumer_;
  LoopWake &producer_;
};

// The pair of queues of one relayed channel pair.
struct RelayLink {
  RelayLink(std::size_t capacity, LoopWake &desktop, LoopWake &target)
      : to_target(capacity, target, desktop), to_desktop(capacity, desktop, target) {}
  EventQueue to_target;
  EventQueue to_desktop;
};

}  // namespace proxy
