/*
 * Builds framed requests, sends them over Unix sockets and runs the listening side that answers
 * them. A request goes from frame_of through exchange_at to a connection taken by accept_loop,
 * which starts serve for it on a strand of its own; the reply bytes come back through
 * single_response. The pool threads and the test share outcomes_, which mutex_ guards: record
 * appends to it and next_outcome takes from its front. The constructor prepares store,
 * configuration and listener before a thread starts, and sets ok_ last, so a test checks ok()
 * before it uses the rest.
 */
#include "handler_harness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "platform/accounts.h"
#include "protocol/envelope.h"
#include "service/pipe_server_config.h"
#include "windows/token_identity.h"

namespace handler_test {

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;

service::HandlerLimits test_limits() {
  service::HandlerLimits limits;
  limits.request_read = std::chrono::milliseconds(300);
  limits.revision_poll = std::chrono::milliseconds(20);
  limits.connect.connect = test_support::kPeerLimit;
  limits.connect.authenticate = test_support::kPeerLimit;
  limits.dispatch.probe = test_support::kPeerLimit;
  return limits;
}

// A request that cannot be encoded gives an empty string. exchange_at then sends nothing, so the
// failure shows up as a missing reply.
std::string frame_of(const protocol::Request &request) {
  auto body = protocol::encode_request_body(request);
  if (!body) return {};
  auto header = protocol::frame_header(static_cast<std::uint32_t>(body->size()));
  std::string bytes(header.begin(), header.end());
  bytes.append(reinterpret_cast<const char *>(body->data()), body->size());
  return bytes;
}

// The header states the real size of `body`, so the framing stays correct and only the content can
// be refused.
std::string raw_frame(std::string_view body) {
  auto header = protocol::frame_header(static_cast<std::uint32_t>(body.size()));
  return std::string(header.begin(), header.end()) + std::string(body);
}

// The total size must match the header exactly: for a stated length of 20, `bytes` must hold
// FRAME_HEADER_BYTES + 20 bytes, and one more or one less gives nullopt. A header that body_length
// refuses and a body that does not decode give nullopt too.
std::optional<protocol::Response> single_response(const std::string &bytes) {
  if (bytes.size() < protocol::FRAME_HEADER_BYTES) return std::nullopt;
  std::array<std::uint8_t, protocol::FRAME_HEADER_BYTES> header{};
  std::memcpy(header.data(), bytes.data(), header.size());
  auto length = protocol::body_length(header);
  if (!length || bytes.size() != header.size() + *length) return std::nullopt;
  auto body = std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()) + header.size(), *length);
  auto response = protocol::decode_response_body(body);
  if (!response) return std::nullopt;
  return std::move(*response);
}

// Angle brackets mark what is not an error message, so a comparison with an expected text fails
// and prints the status that came instead.
std::string error_text(const std::optional<protocol::Response> &response) {
  if (!response) return "<no reply>";
  if (const auto *error = std::get_if<protocol::Response::Error>(&response->value)) return error->message;
  return "<" + std::string(response->status()) + ">";
}

// The caller owns the returned descriptor; read_to_end closes it. The expectations are not fatal,
// so a descriptor comes back even when connecting or sending failed.
int send_only(const std::string &path, const std::string &bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the size minus one keep the path terminated. On Linux sun_path has 108
  // bytes, so a socket path must fit in 107.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  timeval limit{30, 0};  // a safety net only
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  // With MSG_NOSIGNAL a peer that has already closed makes send fail instead of ending the test
  // process with SIGPIPE.
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// A receive timeout or a read error ends the loop just as the end of the stream does, and what
// arrived so far is returned.
std::string read_to_end(int fd) {
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// Members are destroyed from the bottom up, so the acceptor and the work guard go before the
// context they refer to. The threads must have been joined by then.
struct HandlerHarness::Server {
  asio::io_context context;
  // Keeps run() from returning while no operation is pending; stop() ends it all the same.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::optional<Acceptor> acceptor;
  std::vector<std::thread> threads;
};

// Coroutines take their inputs as parameters: a lambda's captures would die
// with the lambda while the coroutine still runs.
asio::awaitable<void> HandlerHarness::serve(HandlerHarness &harness, service::PipeSocket pipe,
                                            service::SlotCaller caller, service::HandlerLimits limits,
                                            std::shared_ptr<const service::PipeServerConfig> config) {
  auto outcome = co_await service::handle_connection(std::move(pipe), *harness.store_, config,
                                                     std::move(caller), limits);
  harness.record(std::move(outcome));
}

// Connections end on different pool threads, so outcomes are kept in the order the connections
// ended, which need not be the order they were accepted.
void HandlerHarness::record(common::Status outcome) {
  std::lock_guard lock(mutex_);
  outcomes_.push_back(std::move(outcome));
  changed_.notify_all();
}

// As the service's accept loop does: the caller is identified once, when
// its connection is taken, and served as that identity.
asio::awaitable<void> HandlerHarness::accept_loop(HandlerHarness &harness, service::HandlerLimits limits,
                                                  std::shared_ptr<const service::PipeServerConfig> config) {
  for (;;) {
    auto client = co_await harness.server_->acceptor->async_accept(asio::use_awaitable);
    auto caller = service::pipe_slot_caller(client);
    // Leaving this iteration destroys `client` and so closes the socket. The recorded failure lets
    // a test waiting in next_outcome see the refusal.
    if (!caller) {
      harness.record(common::fail("caller not identified"));  // closed unanswered
      continue;
    }
    // The strand keeps the handlers of one connection from running at the same time on two pool
    // threads, while different connections still run in parallel.
    asio::co_spawn(asio::make_strand(harness.server_->context),
                   serve(harness, std::move(client), std::move(*caller), limits, config), asio::detached);
  }
}

// Each early return leaves ok_ false with no thread started. server_ is made before the first
// check, so the destructor works after any of them.
HandlerHarness::HandlerHarness(service::HandlerLimits limits,
                               std::unique_ptr<store::CredentialProtector> protector)
    : server_(std::make_unique<Server>()) {
  if (!root_.ok()) return;
  if (!protector) protector = std::make_unique<test_support::MarkerProtector>();
  auto opened = store::CredentialStore::open(database_path(), std::move(protector));
  if (!opened) {
    ADD_FAILURE() << opened.error();
    return;
  }
  store_.emplace(store::into_shared(std::move(*opened)));
  auto self = windows::process_identity();
  auto config = service::new_pipe_server_config();
  if (!self || !config) {
    ADD_FAILURE() << "no identity or server configuration";
    return;
  }
  self_sid_ = self->sid;
  socket_path_ = root_.native("handler.sock");
  // This constructor opens, binds and listens, so the socket file exists for the chmod below, and
  // clients that connect early wait in the backlog.
  server_->acceptor.emplace(server_->context, asio::local::stream_protocol::endpoint(socket_path_));
  ::chmod(socket_path_.c_str(), 0666);  // children of other users connect too

  // As in the service: every connection decodes its request behind one gate.
  if (!limits.parse_gate)
    limits.parse_gate = std::make_shared<service::ParseGate>(server_->context.get_executor());
  // Only queues the loop: nothing runs until a thread calls run() on the next line, when the
  // members that the coroutines use are already set.
  asio::co_spawn(server_->context, accept_loop(*this, limits, *config), asio::detached);
  for (int i = 0; i < kThreads; ++i) server_->threads.emplace_back([this] { server_->context.run(); });
  ok_ = true;
}

HandlerHarness::~HandlerHarness() {
  // stop() makes run() return without finishing open connections. The joins must follow before the
  // context is destroyed, since a handler may still be running.
  server_->context.stop();
  for (auto &thread : server_->threads) thread.join();
  // Done here and not left to member destruction, because mutex_, changed_ and outcomes_ are
  // declared after server_ and would be gone before the suspended coroutines.
  server_.reset();  // abandoned connections let go of the store here
}

namespace {

// Reads until `wanted` bytes are there (0: until the end of the stream).
std::string exchange_at(const std::string &path, const std::string &bytes, std::size_t wanted = 0) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  timeval limit{20, 0};  // a safety net only: the service closes first
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // Empty `bytes` skips the send: the client connects, stays silent and reads what the service
  // does about it.
  if (!bytes.empty() &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return "send failed";
  }
  std::string reply;
  char buffer[4096];
  ssize_t n;
  // With `wanted` set, a read never asks for more than is missing, so the size hits
  // FRAME_HEADER_BYTES exactly and the header can be decoded. For a stated length of 20, `wanted`
  // then grows by 20 and the loop stops at the last byte of the frame, leaving later bytes unread.
  while ((wanted == 0 || reply.size() < wanted) &&
         (n = ::read(fd, buffer,
                     wanted == 0 ? sizeof buffer : std::min(sizeof buffer, wanted - reply.size()))) > 0) {
    reply.append(buffer, static_cast<std::size_t>(n));
    if (wanted != 0 && reply.size() == protocol::FRAME_HEADER_BYTES) {
      std::array<std::uint8_t, protocol::FRAME_HEADER_BYTES> header{};
      std::memcpy(header.data(), reply.data(), header.size());
      auto length = protocol::body_length(header);
      // A refused header ends the reading; single_response refuses the same header again and
      // returns nullopt.
      if (!length) break;
      wanted = header.size() + *length;
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace

std::optional<protocol::Response> HandlerHarness::first_frame(const std::string &bytes) const {
  return single_response(exchange_at(socket_path_, bytes, protocol::FRAME_HEADER_BYTES));
}

std::string HandlerHarness::exchange(const std::string &bytes) const {
  return exchange_at(socket_path_, bytes);
}

std::string HandlerHarness::exchange_as(const test_support::ChildIdentity &identity,
                                        const std::string &bytes) const {
  const std::string path = socket_path_;
  return test_support::run_in_child(identity, [&] { return exchange_at(path, bytes); });
}

// exchange returns when the service closes, so this suits requests that are answered once and then
// closed. For a connection that stays open after its first frame, use first_frame.
std::optional<protocol::Response> HandlerHarness::ask(const protocol::Request &request) const {
  return single_response(exchange(frame_of(request)));
}

std::optional<protocol::Response> HandlerHarness::ask_as(const test_support::ChildIdentity &identity,
                                                         const protocol::Request &request) const {
  return single_response(exchange_as(identity, frame_of(request)));
}

// Each outcome is handed out once, oldest first: after two finished requests the first call gives
// the one that ended first. The predicate also covers an outcome recorded before the call. A
// timeout gives nullopt.
std::optional<common::Status> HandlerHarness::next_outcome(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [this] { return !outcomes_.empty(); })) return std::nullopt;
  common::Status outcome = std::move(outcomes_.front());
  outcomes_.erase(outcomes_.begin());
  return outcome;
}

// Needs ok(), as store_ is empty otherwise. A failed ASSERT leaves only this function, so the
// calling test goes on with the failure recorded.
void HandlerHarness::seed(const std::string &owner, const protocol::Target &target, std::uint64_t revision,
                          const std::string &host_key, const std::string &password) {
  auto locked = store_->lock();
  ASSERT_TRUE(locked) << locked.error();
  auto saved = (*locked)->save_record(owner, protocol::Profile{target, revision, host_key, false},
                                      test_support::sample_secrets(password));
  ASSERT_TRUE(saved) << saved.error();
}

test_support::ChildIdentity desktop_of(const test_support::TestUser &user) {
  return {user.uid(), user.uid(), user.gid(), user.groups()};
}

std::string sid_of(const test_support::TestUser &user) {
  std::string sid;
  EXPECT_TRUE(platform::sid_for_uid(user.uid(), &sid));
  return sid;
}

}  // namespace handler_test
