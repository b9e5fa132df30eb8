#pragma once
// The one permit that update staging and the ticket release share: a
// staging takes it without waiting and is refused while it is held, a
// release waits for it as long as it takes. A guard gives it back on every
// path, also when the task that holds it is abandoned.
//
// Include only where a coroutine awaits the permit (pulls in Boost.Asio).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace update {

class StagingPermit {
 public:
  class Guard {
   public:
    Guard(Guard &&other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard &operator=(Guard &&) = delete;
    Guard(const Guard &) = delete;
    ~Guard() {
      if (owner_) owner_->give_back();
    }

   private:
    friend class StagingPermit;
    explicit Guard(StagingPermit *owner) : owner_(owner) {}
    StagingPermit *owner_;
  };

  std::optional<Guard> try_take();
  boost::asio::awaitable<Guard> take();

 private:
  struct Waiter;
  void give_back();

  std::mutex mutex_;
  bool held_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// The process-wide permit.
StagingPermit &UPDATE_STAGING_PERMIT();

}  // namespace update
