/*
 * Serves one client's connect request from stored record to running session. The record is loaded
 * on the store work pool, then the connection attempt races against a credential change and the
 * client leaving. A connected session is announced to the client before it moves, with the pipe,
 * into the session loop. The job stays in the outermost coroutine's frame and the inner steps
 * borrow it.
 */
#include "service/connect_request.h"

#include "common/work_pool.h"
#include "protocol/frame_io.h"
#include "proxy/connect.h"
#include "service/connection_handler.h"
#include "service/pipe_session.h"
#include "service/store_access.h"

// g++ 12 reports the coroutine frame's own aligned new and sized delete as
// a mismatch once it inlines them here; they are Boost.Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace service {

namespace asio = boost::asio;
using protocol::Response;

namespace {

// The caller's record, read under the lock and nothing else.
common::Result<std::optional<store::LoadedRecord>> load_callers_record(const ConnectRequest &job) {
  auto locked = lock_store(job.store);
  if (!locked) return std::move(locked).take_error();
  return (*locked)->load_record(job.owner, job.request.id);
}

// Moves the secrets out of `record`, so a record serves one attempt only; its profile stays
// readable.
asio::awaitable<proxy::ConnectOutcome> race_connect(ConnectRequest &job, store::LoadedRecord &record,
                                                    const RevisionWatchInputs &watch,
                                                    const HandlerLimits &limits) {
  auto revision_changed = watch_credential_revision(watch, limits.revision_poll);
  auto client_gone = proxy::read_one_byte(job.pipe);
  co_return co_await proxy::connect_target(record.profile, std::move(record.secrets), job.request.proxy,
                                           std::move(revision_changed), std::move(client_gone),
                                           limits.connect);
}

asio::awaitable<common::Status> connect_loaded(ConnectRequest &job, store::LoadedRecord record,
                                               const HandlerLimits &limits) {
  // The baseline is the revision the secrets were loaded with, not one read later: with a record
  // loaded at 7, the watch starts from 7 even if 8 is stored by now.
  RevisionWatchInputs watch{job.store, job.owner, job.request.id, record.profile.revision};
  auto outcome = co_await race_connect(job, record, watch, limits);

  // Here the returned status tells whether the reply was written, not that the connection failed.
  if (auto *failed = std::get_if<proxy::ConnectOutcome::Failed>(&outcome.value)) {
    const Response refusal = Response::Error{std::move(failed->text)};
    co_return co_await write_reply(job.pipe, refusal, limits.reply_write);
  }
  if (std::holds_alternative<proxy::ConnectOutcome::CredentialsChanged>(outcome.value))
    co_return common::fail(kCredentialsChangedWhileConnecting);
  if (std::holds_alternative<proxy::ConnectOutcome::ClientGone>(outcome.value))
    co_return common::fail(kClientGoneWhileConnecting);

  proxy::TargetSession session = std::move(std::get<proxy::ConnectOutcome::Connected>(outcome.value).session);
  const Response connected = Response::Connected{};
  auto answered = co_await write_reply(job.pipe, connected, limits.reply_write);
  // Dropping the session would close its socket without a disconnect message, so it is sent
  // explicitly.
  if (!answered) {
    session.disconnect("");
    co_return common::fail(kClientGone);
  }
  // `job.pipe` and `job.config` are moved from here on; `watch` was only lent to the race and is
  // still whole.
  co_return co_await run_pipe_session(std::move(job.pipe), std::move(job.config), std::move(session),
                                      std::move(watch), limits.revision_poll, limits.pipe_session);
}

}  // namespace

asio::awaitable<common::Status> serve_connect(ConnectRequest job, const HandlerLimits &limits) {
  auto load = [&job] { return load_callers_record(job); };
  auto loaded = co_await common::run_on(common::WorkPool::store, std::move(load));
  if (!loaded) co_return std::move(loaded).take_error();
  // The outer result is a store failure, returned without a reply; an empty inner value means no
  // such record, which the client is told.
  if (!*loaded) {
    const Response refusal = Response::Error{kSessionNotHeld};
    co_return co_await write_reply(job.pipe, refusal, limits.reply_write);
  }
  co_return co_await connect_loaded(job, std::move(**loaded), limits);
}

}  // namespace service
