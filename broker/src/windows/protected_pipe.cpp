#include "windows/protected_pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/windows_error.h"
#include "platform/process.h"
#include "platform/root.h"
#include "windows/security_descriptor.h"
#include "windows/token_identity.h"

namespace windows {

namespace {

constexpr std::string_view kCreateFailed = "无法创建受保护服务管道";
constexpr std::string_view kListenFailed = "服务管道监听失败";
constexpr std::string_view kProtectFailed = "无法保护服务进程";

// The descriptor is checked here and carried by the socket's place: root's
// directory lets only root and the service's account create the name, and
// the socket's mode lets every local user connect, read and write.
common::Result<platform::PipeServerInstance> create_checked_instance(const std::filesystem::path &root,
                                                                     bool first_instance,
                                                                     const std::string &own_sid) {
  auto descriptor = security_descriptor_from_sddl(pipe_security_sddl(own_sid));
  if (!descriptor) return std::move(descriptor).take_error();
  auto instance = platform::create_pipe_instance(root, SERVICE_PIPE_NAME, first_instance);
  if (!instance) return common::fail(std::string(kCreateFailed));
  return std::move(*instance);
}

}  // namespace

boost::asio::awaitable<common::Result<PipeServer::Stream>> PipeServer::connect() {
  auto [error, stream] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error) co_return common::fail(std::string(kListenFailed));
  co_return std::move(stream);
}

common::Result<PipeServer> create_pipe_server_at(const boost::asio::any_io_executor &executor,
                                                 const std::filesystem::path &root, bool first_instance) {
  auto identity = process_identity();
  if (!identity) return std::move(identity).take_error();
  return create_pipe_server_as(executor, root, first_instance, identity->sid);
}

common::Result<PipeServer> create_pipe_server_as(const boost::asio::any_io_executor &executor,
                                                 const std::filesystem::path &root, bool first_instance,
                                                 const std::string &own_sid) {
  auto instance = create_checked_instance(root, first_instance, own_sid);
  if (!instance) return std::move(instance).take_error();
  auto listen = instance->duplicate_listen_handle();
  if (!listen) return common::fail(std::string(kCreateFailed));
  PipeServer::Acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.assign(boost::asio::local::stream_protocol(), listen->get(), error);
  if (error) return common::fail(std::string(kCreateFailed));
  listen->release();
  return PipeServer(std::move(*instance), std::move(acceptor));
}

common::Result<platform::PipeServerInstance> create_next_pipe_instance(const std::filesystem::path &root) {
  // The first instance checked the descriptor of the service's account,
  // which cannot change while it runs: an instance per client need not
  // make and parse it again.
  auto instance = platform::create_pipe_instance(root, SERVICE_PIPE_NAME, false);
  if (!instance) return common::fail(std::string(kCreateFailed));
  return std::move(*instance);
}

common::Result<PipeServer> create_pipe_server(const boost::asio::any_io_executor &executor,
                                              bool first_instance) {
  std::string root = platform::system_root();
  if (root.empty()) return common::fail(std::string(kCreateFailed));
  return create_pipe_server_at(executor, root, first_instance);
}

pid_t pipe_client_process_id(PipeServer::Stream &stream) {
  return platform::pipe_client_process_id(stream.native_handle());
}

common::Status protect_service_process() {
  auto identity = process_identity();
  if (!identity) return std::move(identity).take_error();
  auto descriptor = security_descriptor_from_sddl(process_security_sddl(identity->sid));
  if (!descriptor) return std::move(descriptor).take_error();
  // No entry for the own account's other processes survives on this
  // platform: an undumpable process can be inspected by root alone.
  if (auto done = platform::protect_current_process(); !done) {
    return common::fail(common::with_windows_error(kProtectFailed, done.error()));
  }
  return common::ok();
}

}  // namespace windows
