#include "installation/health_probe.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/race.h"
#include "common/run_to_completion.h"
#include "service/commands.h"
#include "service/upgrade.h"
#include "windows/pipe_client.h"

namespace installation::transaction {
namespace {

boost::asio::awaitable<bool> one_attempt(std::chrono::milliseconds limit) {
  windows::PipeClientLimits client;
  client.response_limit = limit;
  auto answer = co_await common::with_deadline(
      windows::request(protocol::Request(protocol::requests::Status{}), client),
      std::chrono::steady_clock::duration(limit));
  if (!answer || !*answer) co_return false;
  const auto *ready = std::get_if<protocol::responses::Ready>(&(**answer).value);
  co_return ready != nullptr && ready->version == 2;
}

boost::asio::awaitable<common::Status> service_health_probe(HealthProbeLimits limits, const char *failure) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (int attempt = 0; attempt < limits.attempts; ++attempt) {
    if (co_await one_attempt(limits.per_attempt)) co_return common::ok();
    boost::asio::steady_timer pause(executor, limits.pause);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  co_return common::fail(failure);
}

// A running service answers a status request at once; a few seconds tell it
// from one that will not answer, without the new service's long patience.
constexpr HealthProbeLimits kRunningServiceLimits{5, std::chrono::milliseconds(1000),
                                                  std::chrono::milliseconds(100)};

// A stop that was asked for ends: the wait for it may be long on a busy
// machine, since the service must start again afterwards. A change of the
// status wakes the wait at once, so its looks need not come as often as the
// short waits' do.
constexpr service::StateWait kStopToEnd{300, std::chrono::milliseconds(200)};

}  // namespace

common::Status check_new_service_health(HealthProbeLimits limits, const char *failure) {
  return common::run_to_completion(service_health_probe(limits, failure), "无法检查服务状态");
}

common::Status restart_answering_service() {
  VARKO_TRY(service::let_stop_end(kStopToEnd, false));
  VARKO_TRY(service::run_resume_upgrade());
  if (check_new_service_health(kRunningServiceLimits)) return common::ok();
  VARKO_TRY(service::let_stop_end(kStopToEnd, true));
  VARKO_TRY(service::run_resume_upgrade());
  return check_new_service_health({}, kUnhealthyRestartedServiceText);
}

}  // namespace installation::transaction
