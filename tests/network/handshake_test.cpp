// Proxy replies that real proxies do not send, from a scripted peer.
#include "network/handshake.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <mutex>

#include "network/connect.h"
#include "support/async.h"
#include "support/proxies.h"

namespace network {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// What a scripted proxy received and when its session ended.
struct Record {
  std::mutex mutex;
  std::string received;
  void set(std::string bytes) {
    std::lock_guard lock(mutex);
    received = std::move(bytes);
  }
  std::string get() {
    std::lock_guard lock(mutex);
    return received;
  }
};

// Connects through the scripted proxy; on success reads `tunnel_bytes` bytes
// from the stream and returns them.
awaitable<common::Result<std::string>> connect_and_read(std::string host, std::string proxy,
                                                        std::size_t tunnel_bytes = 0) {
  auto stream = co_await connect_with_deadline(host, 22, proxy, test_support::kPeerLimit);
  if (!stream) co_return std::move(stream).take_error();
  std::string got;
  std::uint8_t buffer[64];
  while (got.size() < tunnel_bytes) {
    auto n =
        co_await stream->read_some(std::span(buffer, std::min(sizeof buffer, tunnel_bytes - got.size())));
    if (!n || *n == 0) co_return common::fail("tunnel ended");
    got.append(reinterpret_cast<const char *>(buffer), *n);
  }
  co_return got;
}

std::string http(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }
std::string socks(std::uint16_t port) { return "socks5://127.0.0.1:" + std::to_string(port); }

// A header of exactly `size` bytes, ending with or without the blank line.
std::string header_of_size(std::size_t size, bool with_blank_line) {
  std::string head = "HTTP/1.1 200 OK\r\nX-Fill: ";
  const std::string tail = with_blank_line ? "\r\n\r\n" : "\r\n";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(HttpConnectReply, StatusLinesAndHeaderLimits) {
  struct Case {
    std::string reply;  // sent in one piece, then the peer closes
    const char *error;  // nullptr: the tunnel stands
  };
  const char *kProtocol = "代理响应协议无效";
  const char *kInvalid = "代理响应无效";
  const char *kIncomplete = "代理响应不完整";
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", nullptr},
      {"HTTP/1.0 204 No Content\r\nVia: x\r\n\r\n", nullptr},
      {"HTTP/1.1 +299\r\n\r\n", nullptr},
      {"HTTP/1.1\xc2\xa0"
       "200\r\n\r\n",
       nullptr},  // any Unicode white space separates
      {"HTTP/2 200\r\n\r\n", kProtocol},
      {"http/1.1 200\r\n\r\n", kProtocol},
      {"\r\n\r\n", kProtocol},
      {"HTTP/1.1\r\n\r\n", kInvalid},
      {"HTTP/1.1 OK 200\r\n\r\n", kInvalid},
      {"HTTP/1.1 65536\r\n\r\n", kInvalid},
      {"HTTP/1.1 -200\r\n\r\n", kInvalid},
      {"HTTP/1.1 200 \xff\r\n\r\n", kInvalid},
      {"HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", "代理拒绝隧道连接（HTTP 302）"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "代理认证失败"},
      {"HTTP/1.1 200 OK\r\n", kIncomplete},
      {"", kIncomplete},
      {header_of_size(16384, true), nullptr},
      {header_of_size(16384, false) + "\r\n", "代理响应头超过限制"},
  };
  support::AsyncRunner runner;
  for (const auto &c : cases) {
    support::ScriptedServer proxy([&](int fd) {
      support::read_until(fd, "\r\n\r\n");
      support::write_all(fd, c.reply);
    });
    auto result = runner.run(connect_and_read("127.0.0.1", http(proxy.port())));
    const std::string shown = c.reply.substr(0, 40);
    if (c.error) {
      ASSERT_FALSE(result) << shown;
      EXPECT_EQ(result.error(), c.error) << shown;
    } else {
      EXPECT_TRUE(result) << shown << ": " << result.error();
    }
  }
}

TEST(HttpConnectReply, TunnelBytesInTheReplyPacketStayInTheStream) {
  support::AsyncRunner runner;
  support::ScriptedServer proxy([](int fd) {
    support::read_until(fd, "\r\n\r\n");
    support::write_all(fd, "HTTP/1.1 200 OK\r\n\r\nSSH-2.0-target\r\n");
    support::read_until(fd, "never");
  });
  auto first = runner.run(connect_and_read("127.0.0.1", http(proxy.port()), 16));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "SSH-2.0-target\r\n");
}

TEST(HttpConnectRequest, RequestLineHostAndCredentials) {
  struct Case {
    std::string host;
    std::string userinfo;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "", "CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n"},
      {"ssh.example", "user@",
       "CONNECT ssh.example:22 HTTP/1.1\r\nHost: ssh.example:22\r\nProxy-Authorization: Basic "
       "dXNlcjo=\r\n\r\n"},
      {"ssh.example", "us%20er:p%40ss@",
       "CONNECT ssh.example:22 HTTP/1.1\r\nHost: ssh.example:22\r\nProxy-Authorization: Basic "
       "dXMgZXI6cEBzcw==\r\n\r\n"},
      {"::1", "", "CONNECT [::1]:22 HTTP/1.1\r\nHost: [::1]:22\r\n\r\n"},
      {"[2001:db8::1]", "", "CONNECT [2001:db8::1]:22 HTTP/1.1\r\nHost: [2001:db8::1]:22\r\n\r\n"},
  };
  support::AsyncRunner runner;
  for (const auto &c : cases) {
    Record record;
    support::ScriptedServer proxy([&](int fd) {
      record.set(support::read_until(fd, "\r\n\r\n"));
      support::write_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
    });
    const std::string via = "http://" + c.userinfo + "127.0.0.1:" + std::to_string(proxy.port());
    auto result = runner.run(connect_and_read(c.host, via));
    ASSERT_TRUE(result) << c.host << ": " << result.error();
    EXPECT_EQ(record.get(), c.request);
  }
}

// The guard against line breaks sits in the request writer itself, not only
// in the connect entry's target check.
TEST(HttpConnectRequest, WriterRefusesControlCharactersInTheTarget) {
  support::AsyncRunner runner;
  std::mutex mutex;
  std::string received;
  {
    support::ScriptedServer proxy([&](int fd) {
      const std::string bytes = support::read_until(fd, "\r\n\r\n");
      std::lock_guard lock(mutex);
      received += bytes;
    });
    auto parsed = parse_proxy_url(http(proxy.port()));
    ASSERT_TRUE(parsed && *parsed);
    for (const std::string &host : {std::string("evil\r\nX-Injected: 1"), std::string("a b"),
                                    std::string("tab\there"), std::string(), std::string("nul\0x", 5),
                                    std::string("a\xc2\x85"
                                                "b")}) {
      auto status = runner.run([&]() -> awaitable<common::Status> {
        auto stream = co_await connect("127.0.0.1", proxy.port(), std::nullopt);
        if (!stream) co_return std::move(stream).take_error();
        co_return co_await http_connect(*stream, host, 22, **parsed);
      }());
      ASSERT_FALSE(status) << host;
      EXPECT_EQ(status.error(), "连接目标无效");
    }
  }  // the server waits for its sessions, which end as each stream closed
  EXPECT_EQ(received, "");
}

// A scripted SOCKS5 proxy: answers the greeting, the authentication (when
// method 02 was chosen) and the tunnel request with the given bytes.
struct SocksScript {
  std::string method_reply = std::string("\x05\x00", 2);
  std::string auth_reply = std::string("\x01\x00", 2);
  std::string tunnel_reply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);
  bool cut = false;  // close right after the last reply, which is short
};

void serve_socks(int fd, const SocksScript &script, Record &auth, Record &request) {
  if (support::read_exactly(fd, 3).size() != 3) return;
  support::write_all(fd, script.method_reply);
  if (script.method_reply.size() != 2) return;
  if (script.method_reply == std::string("\x05\x02", 2)) {
    std::string message = support::read_exactly(fd, 2);
    if (message.size() != 2) return;
    message += support::read_exactly(fd, static_cast<unsigned char>(message[1]));
    const std::string password_length = support::read_exactly(fd, 1);
    message += password_length + support::read_exactly(fd, static_cast<unsigned char>(password_length[0]));
    auth.set(message);
    support::write_all(fd, script.auth_reply);
    if (script.auth_reply != std::string("\x01\x00", 2)) return;
  }
  std::string head = support::read_exactly(fd, 4);
  if (head.size() != 4) return;
  const char type = head[3];
  const std::size_t rest = type == 1   ? 6
                           : type == 4 ? 18
                                       : static_cast<unsigned char>(support::read_exactly(fd, 1)[0]) + 2;
  if (type == 3) head += static_cast<char>(rest - 2);
  request.set(head + support::read_exactly(fd, rest));
  support::write_all(fd, script.tunnel_reply);
  if (!script.cut) support::read_until(fd, "never");
}

TEST(Socks5Reply, MethodsAuthenticationAndTunnelReplies) {
  struct Case {
    std::string userinfo;
    SocksScript script;
    const char *error;
  };
  using std::string;
  const std::vector<Case> cases = {
      {"", {}, nullptr},
      {"", {string("\x05\x02", 2)}, "SOCKS5 代理认证方式不匹配"},
      {"u:p@", {string("\x05\x00", 2)}, "SOCKS5 代理认证方式不匹配"},
      {"", {string("\x05\xff", 2)}, "SOCKS5 代理认证方式不匹配"},
      {"", {string("\x05", 1)}, "SOCKS5 握手响应不完整"},
      {"u:p@", {string("\x05\x02", 2), string("\x01\x01", 2)}, "SOCKS5 代理认证失败"},
      {"u:p@", {string("\x05\x02", 2), string("\x01", 1)}, "SOCKS5 认证响应不完整"},
      {"u:p@", {string("\x05\x02", 2)}, nullptr},
      {"", {.tunnel_reply = string("\x05\x00\x00\x04", 4) + string(18, '\0')}, nullptr},
      {"", {.tunnel_reply = string("\x05\x01\x00\x01", 4) + string(6, '\0')}, "SOCKS5 代理拒绝隧道连接"},
      {"", {.tunnel_reply = string("\x04\x01\x00\x01", 4) + string(6, '\0')}, "SOCKS5 隧道响应无效"},
      {"", {.tunnel_reply = string("\x05\x00\x01\x01", 4) + string(6, '\0')}, "SOCKS5 隧道响应无效"},
      {"", {.tunnel_reply = string("\x05\x00\x00\x05", 4) + string(6, '\0')}, "SOCKS5 响应地址无效"},
      {"", {.tunnel_reply = string("\x05\x00\x00\x01\x7f\x00", 6), .cut = true}, "SOCKS5 响应不完整"},
      {"", {.tunnel_reply = string("\x05\x00", 2), .cut = true}, "SOCKS5 隧道响应不完整"},
  };
  support::AsyncRunner runner;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto &c = cases[i];
    Record auth, request;
    support::ScriptedServer proxy([&](int fd) { serve_socks(fd, c.script, auth, request); });
    const std::string via = "socks5://" + c.userinfo + "127.0.0.1:" + std::to_string(proxy.port());
    auto result = runner.run(connect_and_read("127.0.0.1", via));
    if (c.error) {
      ASSERT_FALSE(result) << "case " << i;
      EXPECT_EQ(result.error(), c.error) << "case " << i;
    } else {
      EXPECT_TRUE(result) << "case " << i << ": " << result.error();
    }
    if (!c.userinfo.empty() && c.script.method_reply == string("\x05\x02", 2)) {
      EXPECT_EQ(auth.get(), string("\x01\x01u\x01p", 5)) << "case " << i;
    }
  }
}

TEST(Socks5Reply, EmptyBoundNameIsSkippedAndTunnelBytesFollow) {
  support::AsyncRunner runner;
  Record auth, request;
  SocksScript script{.tunnel_reply = std::string("\x05\x00\x00\x03\x00\x12\x34", 7) + "hello"};
  support::ScriptedServer proxy([&](int fd) { serve_socks(fd, script, auth, request); });
  auto first = runner.run(connect_and_read("127.0.0.1", socks(proxy.port()), 5));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "hello");
}

TEST(Socks5Request, TargetAddressForms) {
  using std::string;
  const std::vector<std::pair<string, string>> cases = {
      {"127.0.0.1", string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x16", 10)},
      {"[::1]", string("\x05\x01\x00\x04", 4) + string(15, '\0') + string("\x01\x00\x16", 3)},
      {"ssh.example", string("\x05\x01\x00\x03\x0bssh.example\x00\x16", 18)},
      {"127.1", string("\x05\x01\x00\x03\x05"
                       "127.1\x00\x16",
                       12)},  // not a literal: passed on as a name
      {string(255, 'n'), string("\x05\x01\x00\x03\xff", 5) + string(255, 'n') + string("\x00\x16", 2)},
  };
  support::AsyncRunner runner;
  for (const auto &[host, expected] : cases) {
    Record auth, request;
    support::ScriptedServer proxy([&](int fd) { serve_socks(fd, SocksScript{}, auth, request); });
    auto result = runner.run(connect_and_read(host, socks(proxy.port())));
    ASSERT_TRUE(result) << host << ": " << result.error();
    EXPECT_EQ(request.get(), expected) << host;
  }
}

TEST(Socks5Request, NameOf256BytesIsRefused) {
  support::AsyncRunner runner;
  Record auth, request;
  support::ScriptedServer proxy([&](int fd) { serve_socks(fd, SocksScript{}, auth, request); });
  auto result = runner.run(connect_and_read(std::string(256, 'n'), socks(proxy.port())));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "SOCKS5 目标主机名过长");
}

}  // namespace
}  // namespace network
