#include "proxy/relay_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace proxy {

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::runtime_error("eventfd");
}

Wakeup::~Wakeup() { ::close(fd_); }

void Wakeup::signal() const noexcept {
  std::uint64_t one = 1;
  // Only fails when the counter is saturated, and then the fd is readable anyway.
  (void)!::write(fd_, &one, sizeof one);
}

void Wakeup::drain() const noexcept {
  std::uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

// The owner stores `sleeping_` before it reads `posted_`, a signal counts up
// `posted_` before it reads `sleeping_` (all sequentially consistent): so
// either the owner sees the signal's count and stays awake, or the signal
// sees the owner asleep and writes the eventfd.
void LoopWake::signal() noexcept {
  posted_.fetch_add(1);
  if (sleeping_.exchange(false)) wakeup_.signal();
}

bool LoopWake::sleep_after(std::uint64_t seen) noexcept {
  sleeping_.store(true);
  if (posted_.load() == seen) return true;
  sleeping_.store(false);
  return false;
}

bool EventQueue::try_push(RelayEvent &event) {
  {
    std::lock_guard lock(mutex_);
    if (events_.size() + (in_hand_ ? 1 : 0) >= capacity_ && event.kind != RelayEvent::Kind::Close)
      return false;
    events_.push_back(std::move(event));
  }
  consumer_.signal();
  return true;
}

bool EventQueue::has_room() {
  std::lock_guard lock(mutex_);
  return events_.size() + (in_hand_ ? 1 : 0) < capacity_;
}

std::optional<RelayEvent> EventQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  std::optional<RelayEvent> event(std::move(events_.front()));
  events_.pop_front();
  in_hand_ = true;
  return event;
}

void EventQueue::done(RelayBytes spent) {
  bool was_full = false;
  {
    std::lock_guard lock(mutex_);
    if (spent.capacity() != 0 && spares_.size() < kSpares) {
      spent.clear();
      spares_.push_back(std::move(spent));
    }
    if (!in_hand_) return;
    was_full = events_.size() + 1 >= capacity_;
    in_hand_ = false;
  }
  if (was_full) producer_.signal();
}

RelayBytes EventQueue::take_spare() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return {};
  RelayBytes spare = std::move(spares_.back());
  spares_.pop_back();
  return spare;
}

}  // namespace proxy
