#include "service/dispatcher.h"

#include <optional>
#include <string>
#include <vector>

#include "common/async_permits.h"
#include "common/in_order.h"
#include "common/uuid.h"
#include "common/work_pool.h"
#include "protocol/envelope.h"
#include "proxy/connect.h"
#include "proxy/host_key.h"
#include "service/paths.h"
#include "service/shared_listing.h"
#include "service/store_access.h"
#include "store/approval_steps.h"
#include "update/manifest.h"
#include "update/staging.h"
#include "update/staging_permit.h"
#include "windows/protected_paths.h"

// g++ 12 reports the coroutine frame's own aligned new and sized delete as
// a mismatch once it inlines them here; they are Boost.Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace service {

namespace asio = boost::asio;
using protocol::Request;
using protocol::Response;
using ResponseResult = common::Result<Response>;

namespace {

// The store requests, served while the caller holds the lock.
struct StoreRequests {
  store::CredentialStore &store;
  const windows::TokenIdentity &caller;

  ResponseResult operator()(Request::Stage &r) const {
    return staged(store.stage(caller.sid, std::move(r.change), std::nullopt, std::move(r.proxy)));
  }
  ResponseResult operator()(Request::StageImport &r) const {
    protocol::Change change{protocol::ConfigureChange{std::move(r.target), true}};
    return staged(store.stage(caller.sid, std::move(change), std::move(r.secrets), std::move(r.proxy)));
  }
  ResponseResult operator()(Request::Batch &r) const {
    return staged(store.stage_batch(caller.sid, r.tickets));
  }
  ResponseResult operator()(Request::Cancel &r) const {
    store.cancel(caller.sid, r.ticket);
    return Response::Complete{};
  }
  ResponseResult operator()(Request::CleanupComplete &r) const {
    return completed(store.complete_cleanup(caller.sid, r.id, r.revision));
  }
  // Connect, BeginUpdate and List belong to the connection handler;
  // Status, Review, Approve and ReleaseUpdate never get here.
  template <class Other>
  ResponseResult operator()(Other &) const {
    return common::fail(kInvalidOperation);
  }

  static ResponseResult staged(common::Result<std::string> ticket) {
    if (!ticket) return std::move(ticket).take_error();
    return Response::Staged{std::move(*ticket)};
  }
  static ResponseResult completed(common::Status status) {
    if (!status) return std::move(status).take_error();
    return Response::Complete{};
  }
};

ResponseResult serve_store_request(const store::SharedStore &shared, const windows::TokenIdentity &caller,
                                   Request &request) {
  auto locked = lock_store(shared);
  if (!locked) return std::move(locked).take_error();
  return std::visit(StoreRequests{**locked, caller}, request.value);
}

// What the first look under the lock gives: the review so far and the
// target to probe, if any.
struct ReviewDraft {
  protocol::Review review;
  std::optional<protocol::Target> probe_target;
  std::string proxy;
};

common::Result<ReviewDraft> draft_review(const store::SharedStore &shared, std::string_view ticket) {
  auto locked = lock_store(shared);
  if (!locked) return std::move(locked).take_error();
  store::CredentialStore &store = **locked;
  auto pending = store.find_pending(ticket);
  if (!pending) return std::move(pending).take_error();
  const store::PendingChange &change = **pending;
  const bool deleting = std::holds_alternative<protocol::DeleteChange>(change.change.value);
  auto record = store.load_record(change.owner, change.session_id());
  // The delete of a record that no longer opens is shown without a stored
  // target, so that an administrator can still remove it.
  if (!record && !(deleting && record.error() != store::kDatabaseFailure))
    return std::move(record).take_error();

  ReviewDraft draft;
  protocol::Review &review = draft.review;
  review.ownerSid = change.owner;
  if (record && *record) {
    review.oldFingerprint = proxy::host_key_fingerprint((*record)->profile.hostKey);
    review.target = (*record)->profile.target;
  }
  review.change = change.change;
  review.revision = change.staged_revision;
  const auto *configure = std::get_if<protocol::ConfigureChange>(&change.change.value);
  review.needsSecret = configure != nullptr && configure->replace_secret && !change.secrets;
  review.import = change.is_import();
  draft.proxy = change.proxy;
  if (!deleting) {
    auto target = store.pending_target(ticket);
    if (!target) return std::move(target).take_error();
    draft.probe_target = std::move(*target);
  }
  return draft;
}

// The outbound connections of every review of the service, taken in turn.
common::AsyncPermits &review_probe_permits() {
  static common::AsyncPermits permits(kServiceProbesAtOnce);
  return permits;
}

// The probe's own limit starts once its turn has come.
asio::awaitable<common::Result<std::string>> probe_in_turn(const protocol::Target &target, std::string proxy,
                                                           std::chrono::steady_clock::duration limit) {
  auto permit = co_await review_probe_permits().take();
  co_return co_await proxy::probe_host_key(target, std::move(proxy), limit);
}

common::Status record_probed_key(const store::SharedStore &shared, std::string_view ticket, std::string key) {
  auto locked = lock_store(shared);
  if (!locked) return std::move(locked).take_error();
  return (*locked)->record_probed_fingerprint(ticket, std::move(key));
}

common::Result<std::vector<std::string>> expand_review(const store::SharedStore &shared,
                                                       const std::string &ticket) {
  auto locked = lock_store(shared);
  if (!locked) return std::move(locked).take_error();
  return (*locked)->review_tickets(ticket);
}

// The members are reviewed together (kReviewProbesAtOnce at a time), each
// probe in its turn among all of the service's; the answer is the one
// going through them in order would give: every review in ticket order, or
// the failure of the first member in ticket order that failed.
asio::awaitable<ResponseResult> serve_review(const store::SharedStore &shared,
                                             const windows::TokenIdentity &caller, const std::string &ticket,
                                             DispatchLimits limits) {
  if (!caller.elevated) co_return common::fail(kReviewNeedsAdmin);
  auto expand = [shared, ticket] { return expand_review(shared, ticket); };
  auto expanded = co_await common::run_on(common::WorkPool::store, std::move(expand));
  if (!expanded) co_return std::move(expanded).take_error();
  const std::vector<std::string> tickets = std::move(*expanded);
  auto member = [&shared, &tickets, limits](std::size_t i) {
    return review_ticket(shared, tickets[i], limits);
  };
  auto reviews =
      co_await common::all_in_order<protocol::Review>(tickets.size(), kReviewProbesAtOnce, std::move(member));
  if (!reviews) co_return std::move(reviews).take_error();
  if (tickets.size() == 1 && tickets.front() == ticket)
    co_return Response::Review{std::move(reviews->front())};
  co_return Response::BatchReview{std::move(*reviews)};
}

ResponseResult ready_under(common::Result<store::SharedStore::Guard> locked) {
  if (!locked) return std::move(locked).take_error();
  return Response::Ready{protocol::PROTOCOL_VERSION};
}

// Status reads nothing from the store, yet it is answered only once the
// store lock could be taken: the installer's health check tells a wedged
// store from a working one by it. A free lock is taken here, on the
// connection's own thread, so an idle service answers at once; a held one
// is waited for on the store's pool, never on a thread that serves pipes.
asio::awaitable<ResponseResult> serve_status(const store::SharedStore &shared) {
  if (auto locked = shared.try_lock()) co_return ready_under(std::move(*locked));
  auto wait = [shared] { return ready_under(lock_store(shared)); };
  co_return co_await common::run_on(common::WorkPool::store, std::move(wait));
}

// An approval in three steps, so that no record is unsealed and no private
// key decoded under the store lock or on an I/O thread: the rows it needs
// (under the lock), opened and their keys decoded (on the processor pool,
// without the lock), then the approval itself under the lock, answered
// from them.
asio::awaitable<ResponseResult> serve_approve(store::SharedStore shared, bool admin,
                                              Request::Approve request) {
  auto read_rows = [shared, admin, ticket = request.ticket, sent = request.secrets] {
    auto locked = lock_store(shared);
    return locked ? (*locked)->approval_rows(ticket, admin, sent) : store::ApprovalRows();
  };
  auto rows = co_await common::run_on(common::WorkPool::store, std::move(read_rows));
  auto open = [rows = std::move(rows)]() mutable { return store::open_approval(std::move(rows)); };
  auto opened = co_await common::run_on(common::WorkPool::cpu, std::move(open));
  auto approve = [shared, admin, request = std::move(request),
                  opened = std::move(opened)]() mutable -> ResponseResult {
    auto locked = lock_store(shared);
    if (!locked) return std::move(locked).take_error();
    return StoreRequests::completed(
        (*locked)->approve(request.ticket, admin, std::move(request.secrets), &opened));
  };
  co_return co_await common::run_on(common::WorkPool::store, std::move(approve));
}

common::Status release_under_permit(const std::string &owner, const std::string &ticket) {
  auto directory = update::update_directory();
  if (!directory) return std::move(directory).take_error();
  auto sid = windows::service_account_sid();
  if (!sid) return std::move(sid).take_error();
  VARKO_TRY(windows::verify_protected_tree(*directory, *sid, true));
  return update::release_ticket(join_path(*directory, update::kManifestName), owner, ticket);
}

// The ticket is checked before the wait, so a bad request is answered at
// once even while a package transfer holds the permit.
asio::awaitable<ResponseResult> serve_release_update(const windows::TokenIdentity &caller,
                                                     const Request::ReleaseUpdate &request) {
  if (!common::is_uuid(request.ticket)) co_return common::fail(kUpdateRequestInvalid);
  auto permit = co_await update::UPDATE_STAGING_PERMIT().take();
  auto released = release_under_permit(caller.sid, request.ticket);
  if (!released) co_return std::move(released).take_error();
  co_return Response::Complete{};
}

}  // namespace

asio::awaitable<common::Result<protocol::Review>> review_ticket(const store::SharedStore &store,
                                                                std::string_view ticket,
                                                                DispatchLimits limits) {
  // The work holds its own copies: it runs to its end on the pool even when
  // this coroutine's frame is gone first.
  auto look = [store, ticket = std::string(ticket)] { return draft_review(store, ticket); };
  auto draft = co_await common::run_on(common::WorkPool::store, std::move(look));
  if (!draft) co_return std::move(draft).take_error();
  if (!draft->probe_target) co_return std::move(draft->review);

  auto key = co_await probe_in_turn(*draft->probe_target, std::move(draft->proxy), limits.probe);
  if (!key) co_return std::move(key).take_error();
  protocol::Review review = std::move(draft->review);
  review.fingerprint = proxy::host_key_fingerprint(*key);
  review.target = std::move(*draft->probe_target);
  auto record = [store, ticket = std::string(ticket), key = std::move(*key)] {
    return record_probed_key(store, ticket, key);
  };
  auto recorded = co_await common::run_on(common::WorkPool::store, std::move(record));
  if (!recorded) co_return std::move(recorded).take_error();
  co_return review;
}

asio::awaitable<common::Result<ListingReply>> list_reply(store::SharedStore shared, std::string owner) {
  using Read = common::Result<std::pair<store::ListedRows, std::shared_ptr<store::CredentialProtector>>>;
  auto read = [shared, owner]() -> Read {
    auto locked = lock_store(shared);
    if (!locked) return std::move(locked).take_error();
    auto rows = (*locked)->read_listing(owner);
    if (!rows) return std::move(rows).take_error();
    return std::pair{std::move(*rows), (*locked)->protector()};
  };
  auto rows = co_await common::run_on(common::WorkPool::store, std::move(read));
  if (!rows) co_return std::move(rows).take_error();
  auto write = [owner = std::move(owner), rows = std::move(*rows)]() mutable {
    return write_listing_shared(std::move(rows.second), std::move(owner), std::move(rows.first),
                                protocol::MAX_MESSAGE_BYTES, kListTooLarge);
  };
  co_return co_await common::run_on(common::WorkPool::cpu, std::move(write));
}

asio::awaitable<ResponseResult> dispatch_request(store::SharedStore store,
                                                 const windows::TokenIdentity &caller, Request request,
                                                 DispatchLimits limits) {
  if (std::holds_alternative<Request::Status>(request.value)) co_return co_await serve_status(store);
  if (const auto *release = std::get_if<Request::ReleaseUpdate>(&request.value))
    co_return co_await serve_release_update(caller, *release);
  if (const auto *review = std::get_if<Request::Review>(&request.value))
    co_return co_await serve_review(store, caller, review->ticket, limits);
  if (auto *approve = std::get_if<Request::Approve>(&request.value))
    co_return co_await serve_approve(std::move(store), caller.elevated, std::move(*approve));
  auto serve = [store = std::move(store), caller, request = std::move(request)]() mutable {
    return serve_store_request(store, caller, request);
  };
  co_return co_await common::run_on(common::WorkPool::store, std::move(serve));
}

}  // namespace service
