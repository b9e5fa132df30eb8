#pragma once
// Answers every pipe request that the connection handler does not serve
// itself: the store requests, the review of staged changes with its
// host-key probes, and the update ticket release.
//
// Include only where a coroutine awaits it (pulls in Boost.Asio).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "service/shared_listing.h"
#include "store/shared_store.h"
#include "windows/token_identity.h"

namespace service {

inline constexpr char kInvalidOperation[] = "服务操作无效";
inline constexpr char kReviewNeedsAdmin[] = "查看审批需要管理员权限";
inline constexpr char kUpdateRequestInvalid[] = "更新请求无效";
// Answered in place of a session list that does not fit in one message.
inline constexpr char kListTooLarge[] = "托管会话过多，会话列表超出服务消息上限";

// The members of one review are probed together, at most this many at a
// time. Every batch that probes fits in one round (a batch holds one
// account's imports, and an account has at most 16 pending; all that the
// service may hold would take two), so a review takes about one probe limit
// however slow every target is, well inside the approval tool's 60 s. It is
// also all that one batch can take of the service's probes.
inline constexpr std::size_t kReviewProbesAtOnce = 16;
// All reviews of the service together: two whole batches at once. Each
// probe holds an outbound connection (a descriptor, with a proxy sometimes
// more, and a lookup thread for a host name) toward a target some user
// chose; beyond this, probes wait their turn instead of taking what the
// pipe's clients and the connected sessions need.
inline constexpr std::size_t kServiceProbesAtOnce = 2 * kReviewProbesAtOnce;

struct DispatchLimits {
  // One host-key probe: network connection and handshake together.
  std::chrono::steady_clock::duration probe = std::chrono::seconds(15);
};

// The answer, or the failing step's text unchanged. The store lock is held
// only around store calls, never across a probe. A list is answered by
// list_reply instead.
boost::asio::awaitable<common::Result<protocol::Response>> dispatch_request(
    store::SharedStore store, const windows::TokenIdentity &caller, protocol::Request request,
    DispatchLimits limits = {});

// The frame body of `owner`'s session list in pieces, written as its rows
// are opened, or the failing step's text: the rows are read under the store
// lock and opened on the processor pool without it.
boost::asio::awaitable<common::Result<ListingReply>> list_reply(store::SharedStore store, std::string owner);

// What an approver is shown for one pending ticket, with the key its target
// presents now recorded on the ticket.
boost::asio::awaitable<common::Result<protocol::Review>> review_ticket(const store::SharedStore &store,
                                                                       std::string_view ticket,
                                                                       DispatchLimits limits = {});

}  // namespace service
