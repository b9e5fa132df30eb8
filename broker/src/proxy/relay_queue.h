#pragma once
// What crosses between the two threads of one pipe connection: channel
// events, the bounded queues that carry them, and the eventfd wake-ups that
// let each thread sleep in its own poll.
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
#include <optional>
#include <string>

#include "common/secret.h"

namespace proxy {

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
  // Channel data: what a user types (passwords too) passes here.
  common::SecretBuffer bytes;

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

// One direction of one relayed channel pair. Single producer thread, single
// consumer thread; each side is woken when the other makes progress.
//
// The event the consumer is acting on counts against the capacity until it
// says it is done with it: with a capacity of one, the producer reads the
// next event only once the previous one has been passed on.
class EventQueue {
 public:
  EventQueue(std::size_t capacity, const Wakeup &consumer, const Wakeup &producer)
      : capacity_(capacity), consumer_(consumer), producer_(producer) {}
  // False (and the event left with the caller) when the queue is full. A
  // close is always taken: it carries nothing, and whoever ends a pair must
  // be able to say so.
  bool try_push(RelayEvent &event);
  // The next event; it stays counted until done().
  std::optional<RelayEvent> try_pop();
  // The consumer has acted on (or dropped) the event it popped last.
  void done();
  // Whether try_push would take a data event now.
  bool has_room();

 private:
  std::mutex mutex_;
  std::deque<RelayEvent> events_;
  bool in_hand_ = false;
  std::size_t capacity_;
  const Wakeup &consumer_;
  const Wakeup &producer_;
};

// The pair of queues of one relayed channel pair.
struct RelayLink {
  RelayLink(std::size_t capacity, const Wakeup &desktop, const Wakeup &target)
      : to_target(capacity, target, desktop), to_desktop(capacity, desktop, target) {}
  EventQueue to_target;
  EventQueue to_desktop;
};

}  // namespace proxy
