/*
 * Brings the service up step by step and then serves connections until the accept loop ends.
 * Account, process protection and data folder are checked before the store is opened, and the pipe
 * is created only once the store and its marker are in place. A failing step ends the task with
 * its own error before on_running is called.
 */
#include "service/main_task.h"

#include <boost/asio/this_coro.hpp>

#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "service/connection_handler.h"
#include "service/paths.h"
#include "service/pipe_server_config.h"
#include "service/service_pipe.h"
#include "service/start_up.h"
#include "store/credential_store.h"
#include "store/dpapi_protector.h"
#include "store/shared_store.h"
#include "windows/protected_paths.h"
#include "windows/protected_pipe.h"
#include "windows/token_identity.h"

namespace service {

namespace asio = boost::asio;

namespace {

// The service runs only as its own virtual account, never as LocalSystem
// or a user.
common::Result<std::string> own_virtual_account() {
  auto identity = windows::process_identity();
  if (!identity) return std::move(identity).take_error();
  // The prefix is that of service account SIDs; LocalSystem, "S-1-5-18", fails the test.
  if (!identity->sid.starts_with("S-1-5-80-")) return common::fail("服务必须以独立虚拟账号运行");
  return identity->sid;
}

common::Result<store::SharedStore> open_store(const DataFiles &files) {
  std::string native;
  if (!platform::to_native_path(files.database, &native)) return common::fail("无法打开服务数据库");
  auto opened = store::CredentialStore::open(native, std::make_unique<store::DpapiProtector>());
  if (!opened) return std::move(opened).take_error();
  return store::into_shared(std::move(*opened));
}

}  // namespace

asio::awaitable<common::Status> run_main_loop(std::function<void()> on_running,
                                              const std::atomic<bool> &stop_requested,
                                              AcceptLoopLimits limits) {
  platform::return_large_blocks_promptly();
  auto sid = own_virtual_account();
  if (!sid) co_return std::move(sid).take_error();
  if (auto protect = windows::protect_service_process(); !protect) co_return protect;
  auto data = service_data_dir();
  if (!data) co_return std::move(data).take_error();
  if (auto tree = windows::verify_protected_tree(*data, *sid, true); !tree) co_return tree;

  const DataFiles files = data_files(*data);
  // The marker is checked before the database is opened, because the answer decides below whether
  // one has to be written.
  auto marker = check_marker(files);
  if (!marker) co_return std::move(marker).take_error();
  auto shared = open_store(files);
  if (!shared) co_return std::move(shared).take_error();
  // Written only after the store has opened, so a failed open does not record a marker.
  if (!*marker) {
    if (auto written = write_marker(files); !written) co_return written;
  }
  auto config = new_pipe_server_config();
  if (!config) co_return std::move(config).take_error();
  auto pipe = ServicePipe::create(co_await asio::this_coro::executor);
  if (!pipe) co_return std::move(pipe).take_error();
  on_running();

  HandlerLimits handler_limits;
  // One gate goes into the limits of the single handler, so large bodies from different
  // connections queue behind each other.
  handler_limits.parse_gate = std::make_shared<ParseGate>(co_await asio::this_coro::executor);
  ConnectionHandler handler = connection_task_handler(*shared, *config, handler_limits);
  co_return co_await run_accept_loop(**pipe, stop_requested, std::move(handler), limits);
}

}  // namespace service
