// One connection of the service as it stands in this build: a status
// request is answered ready, every other request with one clear text, and
// a silent or malformed client gets nothing.

#include "service/connection_task.h"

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
#include "store/credential_store.h"
#include "store/shared_store.h"
#include "support/socket_pair.h"
#include "support/store_fixtures.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Fixture {
  test_support::ScratchDirectory dir;
  store::SharedStore shared = open();
  std::shared_ptr<const service::PipeServerConfig> config = *service::new_pipe_server_config();
  protocol::testing::SocketPair pair;

  store::SharedStore open() {
    auto opened = store::CredentialStore::open(dir.file("credentials.v1.db"),
                                               std::make_unique<test_support::MarkerProtector>());
    EXPECT_TRUE(opened.has_value());
    return store::SharedStore(std::move(*opened));
  }

  void serve(std::chrono::milliseconds read_limit = 2s) {
    asio::co_spawn(
        pair.context,
        service::run_connection_task(std::move(pair.service), shared, config, {.request_read = read_limit}),
        asio::detached);
  }

  // What the client reads until the service closes its end.
  std::vector<std::uint8_t> rest() {
    std::vector<std::uint8_t> bytes;
    auto reader = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 256> buffer;
      for (;;) {
        auto [error, n] =
            co_await pair.client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
        if (error) co_return;
      }
    };
    asio::co_spawn(pair.context, reader(), asio::detached);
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
    EXPECT_TRUE(reply->has_value() && (*reply)->has_value());
    return std::move(**reply).value();
  }
};

TEST(ConnectionTask, StatusIsAnsweredReadyWithTheProtocolVersion) {
  Fixture f;
  auto response = f.exchange(protocol::Request(protocol::requests::Status{}));
  EXPECT_EQ(response, protocol::Response(protocol::Response::Ready{2}));
}

TEST(ConnectionTask, OtherRequestsGetOneClearText) {
  for (auto request :
       {protocol::Request(protocol::requests::List{}),
        protocol::Request(protocol::requests::Connect{"0f8fad5b-d9cb-469f-a165-70867728950e", ""})}) {
    Fixture f;
    auto response = f.exchange(request);
    EXPECT_EQ(response, protocol::Response(protocol::Response::Error{"此版本尚未提供该功能"}));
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
    const std::uint8_t frame[] = {0, 0, 0, 2, '{', '}'};
    asio::write(f.pair.client, asio::buffer(frame));
    f.serve();
    EXPECT_TRUE(f.rest().empty());
  }
}

}  // namespace
