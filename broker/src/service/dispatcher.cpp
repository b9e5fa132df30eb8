#include "service/dispatcher.h"

#include <optional>
#include <string>
#include <vector>

#include "common/uuid.h"
#include "protocol/envelope.h"
#include "proxy/connect.h"
#include "proxy/host_key.h"
#include "service/paths.h"
#include "service/store_access.h"
#include "update/manifest.h"
#include "update/staging.h"
#include "update/staging_permit.h"
#include "windows/protected_paths.h"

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

  ResponseResult operator()(Request::Status &) const { return Response::Ready{protocol::PROTOCOL_VERSION}; }
  ResponseResult operator()(Request::List &) const {
    auto profiles = store.list_profiles(caller.sid);
    if (!profiles) return std::move(profiles).take_error();
    return Response::Profiles{std::move(*profiles)};
  }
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
  ResponseResult operator()(Request::Approve &r) const {
    return completed(store.approve(r.ticket, caller.elevated, std::move(r.secrets)));
  }
  ResponseResult operator()(Request::Cancel &r) const {
    store.cancel(caller.sid, r.ticket);
    return Response::Complete{};
  }
  ResponseResult operator()(Request::CleanupComplete &r) const {
    return completed(store.complete_cleanup(caller.sid, r.id, r.revision));
  }
  // Connect and BeginUpdate belong to the connection handler; Review and
  // ReleaseUpdate never get here.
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
  auto record = store.load_record(change.owner, change.session_id());
  if (!record) return std::move(record).take_error();

  ReviewDraft draft;
  protocol::Review &review = draft.review;
  review.ownerSid = change.owner;
  if (*record) {
    review.oldFingerprint = proxy::host_key_fingerprint((*record)->profile.hostKey);
    review.target = (*record)->profile.target;
  }
  review.change = change.change;
  review.revision = change.staged_revision;
  const auto *configure = std::get_if<protocol::ConfigureChange>(&change.change.value);
  review.needsSecret = configure != nullptr && configure->replace_secret && !change.secrets;
  review.import = change.is_import();
  draft.proxy = change.proxy;
  if (!std::holds_alternative<protocol::DeleteChange>(change.change.value)) {
    auto target = store.pending_target(ticket);
    if (!target) return std::move(target).take_error();
    draft.probe_target = std::move(*target);
  }
  return draft;
}

common::Status record_probed_key(const store::SharedStore &shared, std::string_view ticket, std::string key) {
  auto locked = lock_store(shared);
  if (!locked) return std::move(locked).take_error();
  return (*locked)->record_probed_fingerprint(ticket, std::move(key));
}

asio::awaitable<ResponseResult> serve_review(const store::SharedStore &shared,
                                             const windows::TokenIdentity &caller, const std::string &ticket,
                                             DispatchLimits limits) {
  if (!caller.elevated) co_return common::fail(kReviewNeedsAdmin);
  std::vector<std::string> tickets;
  {
    auto locked = lock_store(shared);
    if (!locked) co_return std::move(locked).take_error();
    tickets = (*locked)->review_tickets(ticket);
  }
  std::vector<protocol::Review> reviews;
  for (const std::string &member : tickets) {
    auto review = co_await review_ticket(shared, member, limits);
    if (!review) co_return std::move(review).take_error();
    reviews.push_back(std::move(*review));
  }
  if (tickets.size() == 1 && tickets.front() == ticket)
    co_return Response::Review{std::move(reviews.front())};
  co_return Response::BatchReview{std::move(reviews)};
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
  auto draft = draft_review(store, ticket);
  if (!draft) co_return std::move(draft).take_error();
  if (!draft->probe_target) co_return std::move(draft->review);

  auto key = co_await proxy::probe_host_key(*draft->probe_target, draft->proxy, limits.probe);
  if (!key) co_return std::move(key).take_error();
  protocol::Review review = std::move(draft->review);
  review.fingerprint = proxy::host_key_fingerprint(*key);
  review.target = std::move(*draft->probe_target);
  auto recorded = record_probed_key(store, ticket, std::move(*key));
  if (!recorded) co_return std::move(recorded).take_error();
  co_return review;
}

asio::awaitable<ResponseResult> dispatch_request(store::SharedStore store,
                                                 const windows::TokenIdentity &caller, Request request,
                                                 DispatchLimits limits) {
  if (const auto *release = std::get_if<Request::ReleaseUpdate>(&request.value))
    co_return co_await serve_release_update(caller, *release);
  if (const auto *review = std::get_if<Request::Review>(&request.value))
    co_return co_await serve_review(store, caller, review->ticket, limits);
  co_return serve_store_request(store, caller, request);
}

}  // namespace service
