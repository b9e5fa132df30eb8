// The release request of the update mode against a scripted service end:
// what it sends, and how each kind of answer ends it.

#include "update/ticket_release.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/frame_io.h"
#include "support/socket_pair.h"

namespace {

using protocol::Response;
using protocol::testing::framed;
using protocol::testing::header_of;
using protocol::testing::SocketPair;

constexpr char kTicket[] = "3f2504e0-4f89-41d3-9a0c-0305e82c3399";

std::string body_of(const Response &response) {
  auto body = protocol::encode_response_body(response);
  return std::string(body->begin(), body->end());
}

// Reads the request, answers with raw bytes and closes; the ticket it read.
boost::asio::awaitable<std::string> serve_once(SocketPair &pair, std::string answer) {
  auto request = co_await protocol::read_request(pair.service);
  if (!request) co_return request.error();
  std::string ticket = std::get<protocol::Request::ReleaseUpdate>(request->value).ticket;
  SocketPair::send_raw(pair.service, answer);
  pair.service.close();
  co_return ticket;
}

TEST(TicketReleaseTest, SendsTheTicketAsGivenAndJudgesTheAnswer) {
  // Well-formed JSON whose body is no response at all.
  const std::string version_one = R"({"version":1,"body":{"status":"unheard of"}})";
  struct Case {
    const char *name;
    std::string answer;  // bytes the service writes before it closes
    std::string error;   // empty: released
  };
  const std::vector<Case> cases = {
      {"complete", framed(body_of(Response{Response::Complete{}})), ""},
      {"error", framed(body_of(Response{Response::Error{"更新请求已失效"}})), "更新请求已失效"},
      {"staged", framed(body_of(Response{Response::Staged{kTicket}})), "更新票据释放响应无效"},
      {"ready", framed(body_of(Response{Response::Ready{2}})), "更新票据释放响应无效"},
      {"length 0", header_of(0), "服务消息长度无效"},
      {"length over", header_of(0x200001), "服务消息长度无效"},
      {"3 of 4 length bytes", header_of(10).substr(0, 3), "服务连接已断开"},
      {"closed inside the body", header_of(10) + "{\"ver", "服务消息不完整"},
      {"not JSON", framed("[1,"), "服务消息格式无效"},
      {"version 1", framed(version_one), "Varko 与凭据服务版本不兼容，请修复安装"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    auto released = pair.spawn(update::exchange_ticket_release(pair.client, kTicket));
    auto service = pair.spawn(serve_once(pair, c.answer));
    pair.run_all();
    ASSERT_TRUE(*released && *service);
    EXPECT_EQ(**service, kTicket);
    if (c.error.empty()) {
      EXPECT_TRUE(**released);
    } else {
      ASSERT_FALSE(**released);
      EXPECT_EQ((*released)->error(), c.error);
    }
  }
}

TEST(TicketReleaseTest, ATicketThatIsNoUuidNeverReachesThePipe) {
  SocketPair pair;
  auto released = pair.run(update::request_ticket_release("not-a-ticket"));
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error(), "更新请求无效");
}

}  // namespace
