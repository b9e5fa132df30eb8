#pragma once
// The one locked handle through which the service reaches the store. A
// holder that is abandoned abnormally (an exception passing through), or
// that leaves the database connection stuck inside a transaction, marks
// the lock broken: every later user is refused instead of touching a store
// in an unknown state.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "store/credential_store.h"

namespace store {

inline constexpr std::string_view kStoreUnavailable = "服务存储不可用";

class SharedStore {
  struct State {
    explicit State(CredentialStore opened) : store(std::move(opened)) {}
    std::mutex mutex;
    std::atomic<bool> broken{false};  // written under the mutex, read without it
    CredentialStore store;
  };

 public:
  // The store while the lock is held.
  class Guard {
   public:
    Guard(Guard &&other) noexcept
        : state_(std::exchange(other.state_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard &operator=(Guard &&) = delete;
    ~Guard();

    CredentialStore &operator*() const { return state_->store; }
    CredentialStore *operator->() const { return &state_->store; }

   private:
    friend class SharedStore;
    Guard(std::shared_ptr<State> state, std::unique_lock<std::mutex> lock)
        : state_(state), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

    std::shared_ptr<State> state_;  // keeps the store alive while it is held
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit SharedStore(CredentialStore store) : state_(std::make_shared<State>(std::move(store))) {}

  // Waits for the lock; a broken lock gives "服务存储不可用" (and is released).
  common::Result<Guard> lock() const;
  // The same without waiting: nothing while another holds the lock.
  std::optional<common::Result<Guard>> try_lock() const;
  void mark_broken() const;
  // Without waiting for the lock.
  bool is_broken() const;

 private:
  std::shared_ptr<State> state_;
};

SharedStore into_shared(CredentialStore store);

}  // namespace store
