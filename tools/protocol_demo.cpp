// Sends one request of every kind through a local socket pair with the
// frame codec, reads it on the "service" side, answers with a response of
// every kind and prints each exchange. Secrets are shown as "***".
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/frame_io.h"

namespace {

using namespace protocol;
using Socket = boost::asio::local::stream_protocol::socket;

// Replaces both secrets whatever they hold, so the output does not tell an empty one from a set
// one.
Secrets masked() { return Secrets(common::SecretString("***"), common::SecretString("***")); }

// Takes the request by value, so masking changes only this copy and the request that was sent or
// read keeps its secrets.
std::string shown(Request request) {
  // An approval may come without secrets; it is then printed without them instead of with a masked
  // pair.
  if (auto *approve = std::get_if<Request::Approve>(&request.value); approve && approve->secrets)
    approve->secrets = masked();
  if (auto *import = std::get_if<Request::StageImport>(&request.value)) import->secrets = masked();
  common::SecretBuffer out;
  common::json::Writer writer(out);
  request.serialize(writer);
  // The text leaves the SecretBuffer for an ordinary string, so the masking has to be done before
  // the request is serialized.
  return std::string(out.begin(), out.end());
}

// Prints the response as it is, without masking, so the sample responses must hold only values fit
// to be shown.
std::string shown(const Response &response) {
  common::SecretBuffer out;
  common::json::Writer writer(out);
  response.serialize(writer);
  return std::string(out.begin(), out.end());
}

// The answer is fixed in advance: the service side sends `response` whatever it has read.
struct Exchange {
  Request request;
  Response response;
};

std::vector<Exchange> exchanges() {
  const Target target{"0f8fad5b-d9cb-469f-a165-70867728950e", "ssh.example.test", 22, "alice", false};
  const std::string ticket = "b9d7c6c0-4f4e-4c43-9d1e-1f2a3b4c5d6e";
  const std::string batch = "3c1e4b7a-9f0d-4e2a-8b6c-5d4f3e2a1b0c";
  // The second secret is empty on purpose of the sample only in its content; it is still sent, and
  // shown masked like the first.
  const Secrets secrets(common::SecretString("hunter2"), common::SecretString(""));
  // Used twice: alone for the single ticket and doubled for the batch, which also names one ticket
  // twice.
  const Review review{target,
                      "S-1-5-21-1-2-3-1000",
                      Change(Change::Configure{target, true}),
                      0,
                      "",
                      "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU",
                      true,
                      false};
  // The exchanges run and print in this order. Cancel is answered with an error so that this kind
  // of response appears too.
  return {
      {Request::Status{}, Response::Ready{PROTOCOL_VERSION}},
      {Request::BeginUpdate{1048576, "untrusted comment: signature\nRUQ..."},
       Response::Ready{PROTOCOL_VERSION}},
      {Request::ReleaseUpdate{ticket}, Response::Complete{}},
      {Request::List{}, Response::Profiles{{Profile{target, 3, "ssh-ed25519 AAAAC3Nza...", false}}}},
      {Request::Connect{target.id, ""}, Response::Connected{}},
      {Request::Stage{Change(Change::Configure{target, true}), ""}, Response::Staged{ticket}},
      {Request::Batch{{ticket, ticket}}, Response::Staged{batch}},
      {Request::Review{ticket}, Response::Review(review)},
      {Request::Review{batch}, Response::BatchReview{{review, review}}},
      {Request::Approve{ticket, secrets}, Response::Complete{}},
      {Request::Cancel{ticket}, Response::Error{"服务操作无效"}},
      {Request::StageImport{target, secrets, "socks5://127.0.0.1:1080"}, Response::Staged{ticket}},
      {Request::CleanupComplete{target.id, 3}, Response::Complete{}},
  };
}

// One coroutine plays both sides in turn, so nobody reads while a frame is being written. Each
// frame must therefore fit into the socket's buffer; a larger one would leave the write waiting
// for good.
boost::asio::awaitable<void> run(Socket &client, Socket &service) {
  for (const Exchange &exchange : exchanges()) {
    if (auto sent = co_await write_request(client, exchange.request); !sent) {
      std::printf("写入失败: %s\n", sent.error().c_str());
      co_return;
    }
    auto request = co_await read_request(service);
    if (!request) {
      std::printf("读取失败: %s\n", request.error().c_str());
      co_return;
    }
    // Prints the request as decoded by the service, not the one that was sent, so the line shows
    // the result of the whole round trip.
    std::printf("桌面 -> 服务  %s\n", shown(*request).c_str());
    if (auto sent = co_await write_response(service, exchange.response); !sent) co_return;
    auto response = co_await read_response(client);
    if (!response) {
      std::printf("读取失败: %s\n", response.error().c_str());
      co_return;
    }
    std::printf("服务 -> 桌面  %s\n\n", shown(*response).c_str());
  }
}

}  // namespace

int main() {
  boost::asio::io_context context;
  // Declared after the context, so they are destroyed before it.
  Socket client(context), service(context);
  boost::asio::local::connect_pair(client, service);
  // The coroutine keeps references to both sockets. That holds because context.run() below does
  // the work and returns only once the coroutine has ended, while main still owns them.
  boost::asio::co_spawn(context, run(client, service), boost::asio::detached);
  context.run();
  return 0;
}
