// One connection of the service: a request is answered, and a silent or
// malformed client gets nothing.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/frame_io.h"
#include "service/connection_handler.h"
#include "store/credential_store.h"
#include "store/shared_store.h"
#include "support/socket_pair.h"
#include "support/store_fixtures.h"
#include "support/system_root.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds one connection from start to finish. Members are built from top to bottom and destroyed in
// reverse: open() needs dir, so dir stands above shared, and the store is gone before its
// directory is.
struct Fixture {
  test_support::TemporarySystemRoot root;  // callers are identified under it
  test_support::ScratchDirectory dir;
  store::SharedStore shared = open();
  std::shared_ptr<const service::PipeServerConfig> config = *service::new_pipe_server_config();
  protocol::testing::SocketPair pair;

  // Runs inside the initializer of shared, so it may use only members declared above that one. It
  // returns a value, which rules out ASSERT_TRUE here.
  store::SharedStore open() {
    auto opened = store::CredentialStore::open(dir.file("credentials.v1.db"),
                                               std::make_unique<test_support::MarkerProtector>());
    EXPECT_TRUE(opened.has_value());
    return store::SharedStore(std::move(*opened));
  }

  // As the accept loop starts a task: the caller identified when its
  // connection was taken.
  void serve(std::chrono::milliseconds read_limit = 2s) {
    service::HandlerLimits limits;
    limits.request_read = read_limit;
    // The caller is read from the socket before the socket is moved into the task; the other way
    // round there would be nothing left to identify.
    auto caller = service::pipe_slot_caller(pair.service);
    ASSERT_TRUE(caller);
    auto task = service::connection_task_handler(shared, config, limits);
    // This only queues the task. It makes progress once rest() or exchange() runs the context.
    asio::co_spawn(pair.context, task(std::move(pair.service), std::move(*caller)), asio::detached);
  }

  // What the client reads until the service closes its end.
  std::vector<std::uint8_t> rest() {
    std::vector<std::uint8_t> bytes;
    // The coroutine keeps using this closure and the locals it captures, so the lambda is a named
    // local that lives until run() has returned.
    auto reader = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 256> buffer;
      for (;;) {
        // as_tuple delivers the end of the stream as a value instead of an exception, so the
        // service closing its end simply finishes the loop.
        auto [error, n] =
            co_await pair.client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
        if (error) co_return;
      }
    };
    asio::co_spawn(pair.context, reader(), asio::detached);
    // Returns when both the service's task and the reader are done, so the bytes are complete by
    // then.
    pair.context.run();
    return bytes;
  }

  protocol::Response exchange(const protocol::Request &request) {
    serve();
    auto reply = pair.spawn([&]() -> asio::awaitable<common::Result<protocol::Response>> {
      auto sent = co_await protocol::write_request(pair.client, request);
      if (!sent) co_return std::move(sent).take_error();
      co_return co_await protocol::read_response(pair.client);
    }());
    pair.context.run();
    // The first check says the client coroutine finished, the second that it obtained a response
    // and not an error.
    EXPECT_TRUE(reply->has_value() && (*reply)->has_value());
    return std::move(**reply).value();
  }
};

TEST(ConnectionTask, StatusIsAnsweredReadyWithTheProtocolVersion) {
  Fixture f;
  auto response = f.exchange(protocol::Request(protocol::requests::Status{}));
  EXPECT_EQ(response, protocol::Response(protocol::Response::Ready{2}));
}

TEST(ConnectionTask, OtherRequestsAreServedForTheCaller) {
  {
    // Each case builds its own fixture, because serve() moves the service socket away and a pair
    // therefore lasts for one connection.
    Fixture f;  // nothing stored for this caller
    EXPECT_EQ(f.exchange(protocol::Request(protocol::requests::List{})),
              protocol::Response(protocol::Response::Profiles{}));
  }
  {
    Fixture f;
    auto response = f.exchange(
        protocol::Request(protocol::requests::Connect{"0f8fad5b-d9cb-469f-a165-70867728950e", ""}));
    EXPECT_EQ(response, protocol::Response(
                            protocol::Response::Error{"会话尚未托管或已删除，请在 Varko 中迁移或配置凭据"}));
  }
}

TEST(ConnectionTask, SilentOrMalformedClientsGetNoReply) {
  {
    Fixture f;  // says nothing within the limit
    f.serve(20ms);
    EXPECT_TRUE(f.rest().empty());
  }
  {
    Fixture f;  // a frame whose body is not an envelope
    // The length 2 in four big-endian bytes, then the body "{}": the framing is right and the JSON
    // parses, so only the envelope check can turn it down.
    const std::uint8_t frame[] = {0, 0, 0, 2, '{', '}'};
    // The frame waits in the socket's buffer until the task starts to read.
    asio::write(f.pair.client, asio::buffer(frame));
    f.serve();
    EXPECT_TRUE(f.rest().empty());
  }
}

}  // namespace
