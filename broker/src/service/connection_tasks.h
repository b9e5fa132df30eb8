#pragma once
// The running connection tasks of the accept loop. Each task runs on a
// strand of its own on the run time's pool; the loop adds tasks, drops the
// finished ones without waiting, counts them, and at stop aborts them all
// and waits until each has ended. Dropping the set aborts every task.
//
// Only the accept loop touches the set; a task reports its end through an
// atomic flag, so no lock is shared with the pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace service {

class ConnectionTasks {
 public:
  using Task = std::function<boost::asio::awaitable<void>()>;

  explicit ConnectionTasks(boost::asio::any_io_executor pool);
  ~ConnectionTasks();
  ConnectionTasks(const ConnectionTasks &) = delete;
  ConnectionTasks &operator=(const ConnectionTasks &) = delete;

  // Where a task starts: at once on the calling thread, or handed to the
  // pool so that it runs beside the caller.
  enum class Start { Here, Elsewhere };

  // Starts the task; its outcome, an exception included, is discarded.
  // `owner` is the account whose share the task uses; empty for none.
  void spawn(Task task, std::string owner = {}, Start start = Start::Here);
  void remove_finished();
  std::size_t size() const { return tasks_.size(); }
  // Tasks with an owner, and those of one owner.
  std::size_t count_owned() const;
  std::size_t count_owned_by(std::string_view owner) const;
  // Asks every task to end: each gets terminal cancellation at its next
  // wait.
  void abort_all();
  // Ends once every task has ended; polls at `interval`.
  boost::asio::awaitable<void> wait_all(std::chrono::milliseconds interval = std::chrono::milliseconds(5));

 private:
  struct State;
  boost::asio::any_io_executor pool_;
  std::vector<std::shared_ptr<State>> tasks_;
};

}  // namespace service
