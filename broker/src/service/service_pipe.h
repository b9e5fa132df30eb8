#pragma once
// The service pipe as the accept loop sees it: the current listening
// instance, replaced by a fresh one for every client taken. All instances
// share the first one's listening socket, so the loop waits and accepts on
// the first instance's acceptor throughout.

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "service/accept_loop.h"
#include "windows/protected_pipe.h"

namespace service {

class ServicePipe : public ListeningPipe {
 public:
  // The first instance: fails while another server answers on the name.
  static common::Result<std::unique_ptr<ServicePipe>> create(const boost::asio::any_io_executor &executor);

  boost::asio::awaitable<bool> wait_for_client() override;
  Accepted accept_client() override;
  bool client_waiting() override;
  common::Status create_next_instance() override;

 private:
  ServicePipe(boost::asio::any_io_executor executor, windows::PipeServer first)
      : executor_(std::move(executor)), first_(std::move(first)) {}

  boost::asio::any_io_executor executor_;
  windows::PipeServer first_;
  platform::PipeServerInstance current_;  // the latest instance after the first
};

// What a failed non-blocking accept means for the loop.
ListeningPipe::AcceptState classify_accept_error(const boost::system::error_code &error);

}  // namespace service
