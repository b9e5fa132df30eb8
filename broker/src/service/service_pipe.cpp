/*
 * Creates the service pipe under the identity of the running process, then waits, accepts and
 * peeks on the first instance's acceptor. Failed accepts are sorted into states for the accept
 * loop.
 */
#include "service/service_pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "platform/pipe.h"
#include "platform/root.h"
#include "windows/token_identity.h"

namespace service {

namespace asio = boost::asio;

common::Result<std::unique_ptr<ServicePipe>> ServicePipe::create(const asio::any_io_executor &executor) {
  auto identity = windows::process_identity();
  if (!identity) return std::move(identity).take_error();
  auto first = windows::create_pipe_server_as(executor, platform::system_root(), true, identity->sid);
  if (!first) return std::move(first).take_error();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ServicePipe>(new ServicePipe(executor, std::move(*first)));
}

asio::awaitable<bool> ServicePipe::wait_for_client() {
  // as_tuple delivers a failed wait as a value instead of an exception, so a cancelled wait yields
  // false. Success takes no client yet; accept_client does that.
  auto [error] = co_await first_.acceptor().async_wait(asio::socket_base::wait_read,
                                                       asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

ListeningPipe::Accepted ServicePipe::accept_client() {
  auto &acceptor = first_.acceptor();
  boost::system::error_code error;
  // The client seen by the wait may be gone by now, and a blocking accept would then hold up the
  // thread until another one came.
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, error);
  asio::local::stream_protocol::socket client(executor_);
  acceptor.accept(client, error);
  if (!error) return {AcceptState::Connected, std::move(client)};
  return {classify_accept_error(error), {}};
}

bool ServicePipe::client_waiting() {
  return platform::pipe_client_waiting(first_.acceptor().native_handle());
}

ListeningPipe::AcceptState classify_accept_error(const boost::system::error_code &error) {
  using State = ListeningPipe::AcceptState;
  // Linux gives both names one value, but POSIX allows them to differ.
  if (error == asio::error::would_block || error == asio::error::try_again) return State::NoClient;
  // A client that gave up before it was taken, or an interruption, costs
  // nothing; running out of descriptors or memory passes once tasks end.
  if (error == asio::error::connection_aborted || error == asio::error::interrupted ||
      error.value() == EPROTO) {
    return State::Retry;
  }
  // EMFILE is the limit of this process, ENFILE that of the whole system.
  if (error.value() == EMFILE || error.value() == ENFILE || error == asio::error::no_buffer_space ||
      error == asio::error::no_memory) {
    return State::Exhausted;
  }
  return State::Failed;
}

common::Status ServicePipe::create_next_instance() {
  auto next = windows::create_next_pipe_instance(platform::system_root());
  if (!next) return std::move(next).take_error();
  // Reached only on success, so a failure leaves the previous instance in place.
  current_ = std::move(*next);
  return common::ok();
}

}  // namespace service
