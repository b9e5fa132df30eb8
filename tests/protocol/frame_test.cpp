/*
 * Drives the protocol's readers and writers over a connected pair of sockets, one end playing the
 * client and the other the service. A frame is a four-byte length, highest byte first, then that
 * many bytes of JSON. Tests that use sockets make their own pair, so no bytes leak between tests;
 * inside a test, bytes stay on the pipe until something reads them, so the order of writes, reads,
 * shutdowns and cancels matters. Two tests need no socket: they encode and decode bodies directly,
 * one to limit the number of values, one to let Python judge the output.
 */
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <cstdio>
#include <fstream>
#include <string>

#include "json_text.h"
#include "protocol/frame_io.h"
#include "support/protocol_samples.h"
#include "support/socket_pair.h"

namespace protocol {
namespace {

using testing::framed;
using testing::header_of;
using testing::SocketPair;

// What the service side makes of raw bytes from the client.
std::string read_request_error(std::string_view raw, bool close_after = true) {
  SocketPair pair;
  SocketPair::send_raw(pair.client, raw);
  // Ending the client's side turns a short frame into an error; otherwise the read would wait for
  // bytes that never come.
  if (close_after) pair.client.shutdown(testing::Socket::shutdown_send);
  auto result = pair.run(read_request(pair.service));
  return result ? "" : result.error();
}

TEST(Frames, ExactBytesOnThePipe) {
  SocketPair pair;
  // Runs one write to its end, then empties the service's socket, so the next call compares only
  // its own bytes. The response also goes out through the client's end, since a writer takes
  // whichever socket it is given.
  auto bytes_of = [&](auto write) {
    EXPECT_TRUE(pair.run(std::move(write)));
    auto bytes = SocketPair::drain(pair.service);
    return std::string(bytes.begin(), bytes.end());
  };
  // The length counts the JSON alone, not its own four bytes: 20 bytes up to the body, 22 for the
  // body and 1 closing brace make 43, or 0x2B. The explicit 4 is needed because a plain literal
  // would end at its first zero byte.
  EXPECT_EQ(bytes_of(write_request(pair.client, Request(Request::Status{}))),
            std::string("\x00\x00\x00\x2B", 4) + R"({"version":2,"body":{"operation":"status"}})");
  EXPECT_EQ(bytes_of(write_response(pair.client, Response(Response::Complete{}))),
            std::string("\x00\x00\x00\x2A", 4) + R"({"version":2,"body":{"status":"complete"}})");
  EXPECT_EQ(bytes_of(write_request(pair.client, Request(Request::Connect{"i", ""}))),
            std::string("\x00\x00\x00\x40", 4) +
                R"({"version":2,"body":{"operation":"connect","id":"i","proxy":""}})");
}

TEST(Frames, EveryMessageCrossesThePipeUnchanged) {
  SocketPair pair;
  for (const Request &request : testing::every_request()) {
    // The write must finish before the read starts, so each sample has to fit in the socket's
    // buffers.
    ASSERT_TRUE(pair.run(write_request(pair.client, request)));
    auto back = pair.run(read_request(pair.service));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, request) << request.operation();
  }
  for (const Response &response : testing::every_response()) {
    ASSERT_TRUE(pair.run(write_response(pair.service, response)));
    auto back = pair.run(read_response(pair.client));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, response) << response.status();
  }
}

// An error response whose envelope is exactly `body_bytes` long.
Response error_of_body_size(std::size_t body_bytes) {
  // The size with an empty message is the fixed part, and each 'x' adds exactly one byte because
  // it needs no escape. The fixed part is 52 bytes, so a body of 60 gets 8 of them; asking for
  // less than the fixed part would wrap the unsigned subtraction.
  const std::size_t overhead = encode_response_body(Response(Response::Error{}))->size();
  return Response::Error{std::string(body_bytes - overhead, 'x')};
}

TEST(Frames, LargestBodyIsWrittenAndReadBackOneMoreIsRefused) {
  SocketPair pair;
  Response largest = error_of_body_size(MAX_MESSAGE_BYTES);
  // Both sides run together here: a body this large may not fit in the socket's buffers, and a
  // write run alone would then never finish.
  auto written = pair.spawn(write_response(pair.service, largest));
  auto read = pair.spawn(read_response(pair.client));
  pair.run_all();
  ASSERT_TRUE(**written);
  ASSERT_TRUE(**read) << (*read)->error();
  EXPECT_EQ(***read, largest);

  // No reader is needed this time, because the size is checked before even the header goes out.
  auto refused = pair.run(write_response(pair.service, error_of_body_size(MAX_MESSAGE_BYTES + 1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kMessageTooLargeText);
  EXPECT_EQ(pair.client.available(), 0u);  // nothing reached the pipe
}

// The rows show the order of the checks. A bad length is refused from the header alone; an end
// inside the header counts as a disconnect, an end inside the body as incomplete. The version is
// judged before the body, so version 3 with body 42 is a mismatch, not malformed. 4294967298 is 2
// to the 32nd plus 2 and would pass as version 2 if it were cut to 32 bits.
TEST(Frames, ReaderRefusals) {
  const std::string status = R"({"operation":"status"})";
  // The two outer objects already make two levels, hence the subtraction: 127 levels means 125
  // brackets and still reads, 128 is one too many. The brackets sit in an unknown field, which a
  // status request ignores, so only the depth can cause the refusal.
  auto deep = [](int levels) {  // total nesting depth of the whole message
    return R"({"version":2,"body":{"operation":"status","x":)" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}}";
  };
  struct Case {
    std::string raw;
    std::string_view error;  // empty: the request reads
  } cases[] = {
      {header_of(0), kBadLengthText},
      {header_of(MAX_MESSAGE_BYTES + 1) + "{}", kBadLengthText},
      {header_of(0xFFFFFFFF), kBadLengthText},
      {std::string("\x00\x00", 2), kDisconnectedText},
      {"", kDisconnectedText},
      {header_of(50) + R"({"version":2,"bo)", kIncompleteText},
      {framed(R"({"version":3,"body":{"operation":"status"}})"), kVersionMismatchText},
      {framed(R"({"version":3,"body":42})"), kVersionMismatchText},
      {framed(R"({"version":0})"), kVersionMismatchText},
      {framed("[3]"), kVersionMismatchText},
      {framed(R"({"version":2})"), kMalformedText},
      {framed(R"({"version":2,"body":{"operation":"status"},"x":1})"), kMalformedText},
      {framed(R"({"version":2,"version":2,"body":{"operation":"status"}})"), kMalformedText},
      {framed(R"({"version":"2","body":{"operation":"status"}})"), kMalformedText},
      {framed(R"({"version":2.0,"body":{"operation":"status"}})"), kMalformedText},
      {framed(R"({"version":4294967298,"body":{"operation":"status"}})"), kMalformedText},
      {framed(R"({"version":2,"body":{"operation":"status"}}x)"), kMalformedText},
      {framed(R"({"version":2,"body":{"operation":"nope"}})"), kMalformedText},
      {framed(R"({"version":2,"body":{"operation":"status"})"), kMalformedText},
      {framed("[2]"), kMalformedText},
      {framed("[2," + status + "]"), kMalformedText},
      {framed(deep(128)), kMalformedText},
      {framed(deep(127)), ""},
      {framed(R"({"body":{"operation":"status"},"version":2})"), ""},
      {framed(R"({"version":2,"body":{"operation":"status"}})" + std::string(" \n\r\t")), ""},
  };
  for (const auto &c : cases) EXPECT_EQ(read_request_error(c.raw), c.error) << c.raw;
}

// Only a view: the text must outlive the span. A temporary string passed inside a call lasts until
// that whole call expression ends.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// A body may hold only as many values as its length allows, so that no
// frame becomes a tree many times its size; what the service writes, even
// with the shortest texts the store accepts, stays well inside that.
TEST(Frames, BodiesHoldNoMoreValuesThanTheirLengthAllows) {
  const std::string head = R"({"version":2,"body":{"operation":"status","ignored":[0)";
  // Packs in values at two bytes each. The 5 in the loop is 2 for the next ",0" and 3 for the
  // closing brackets, so the result never exceeds body_bytes: for 4000 it stops at 3999 bytes
  // holding 1972 zeros.
  auto status_with_zeros = [&](std::size_t body_bytes) {
    std::string body = head;
    while (body.size() + 5 <= body_bytes) body += ",0";
    return body + "]}}";
  };
  const std::string dense = status_with_zeros(MAX_MESSAGE_BYTES);
  auto refused = decode_request_body(bytes_of(dense));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kMalformedText);
  // Nearly the same share of values is fine in a small body, so the refusal above comes from their
  // number, not from the unknown field.
  EXPECT_TRUE(decode_request_body(bytes_of(status_with_zeros(4000))));

  const Profile shortest{Target{std::string(32, 'a'), "h", 22, "u", false}, 1, "", false};
  const std::size_t empty = encode_response_body(Response(Response::Profiles{}))->size();
  // The cost of one profile plus its comma. The last one has no comma, so n profiles take empty +
  // n * each - 1 bytes, and rounding n down keeps the body within the limit.
  const std::size_t each = encode_response_body(Response(Response::Profiles{{shortest}}))->size() - empty + 1;
  Response::Profiles longest;
  longest.profiles.assign((MAX_MESSAGE_BYTES - empty) / each, shortest);
  auto body = encode_response_body(Response(longest));
  ASSERT_TRUE(body);
  ASSERT_LE(body->size(), MAX_MESSAGE_BYTES);
  auto back = decode_response_body(*body);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, Response(longest));
}

TEST(Frames, ReaderTakesOnlyItsFrameFromAStream) {
  // Two frames back to back: each read takes exactly one.
  SocketPair pair;
  // The first body is 41 bytes, so the first read must stop after 45; anything it took beyond that
  // would be lost to the second.
  SocketPair::send_raw(pair.client, framed(R"({"version":2,"body":{"operation":"list"}})") +
                                        framed(R"({"version":2,"body":["cancel","t"]})"));
  EXPECT_EQ(*pair.run(read_request(pair.service)), Request(Request::List{}));
  EXPECT_EQ(*pair.run(read_request(pair.service)), Request(Request::Cancel{"t"}));
}

TEST(Frames, WriteToAClosedPeerFails) {
  SocketPair pair;
  pair.service.close();
  auto result = pair.run(write_request(pair.client, Request(Request::Status{})));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kDisconnectedText);
}

TEST(Frames, CancelledReadReportsTheIncompleteBody) {
  SocketPair pair;
  SocketPair::send_raw(pair.client, header_of(100) + R"({"version":2,)");
  auto read = pair.spawn(read_request(pair.service));
  // Without this step the cancel would find no pending read to stop, and the read would then wait
  // for good, as the client never closes.
  pair.context.poll();  // the read now waits for the rest of the body
  pair.service.cancel();
  pair.run_all();
  ASSERT_FALSE(**read);
  EXPECT_EQ((*read)->error(), kIncompleteText);
}

// Python's json module, as an outside reader, must read every message and
// write it back compactly to exactly the same bytes (same key order, same
// escapes).
TEST(Frames, PythonReadsWhatTheWriterProduces) {
  // Must be a writable array, since mkstemp fills in the X's in place.
  char path[] = "/tmp/varko-protocol-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string lines;
  // One body per line, which works only because the writer escapes line breaks inside strings.
  auto add = [&](common::Result<common::SecretBuffer> body) {
    lines.append(body->begin(), body->end()) += '\n';
  };
  for (const Request &request : testing::every_request()) add(encode_request_body(request));
  for (const Response &response : testing::every_response()) add(encode_response_body(response));
  // The length is given as 11 to match the characters listed. Python's form is the yardstick:
  // short escapes where JSON has them, lower-case hex for the other control characters, and the
  // slash and 0x7F left as they are.
  add(encode_response_body(Response::Error{std::string("\x01\x1f\x7f/\"\\\b\t\n\f\r", 11)}));
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(fd);
  // The script stands in single quotes for the shell, so it must not contain one itself. The
  // strict hook is there because json.loads would otherwise quietly keep the last of two equal
  // keys.
  std::string command =
      "python3 -c '\n"
      "import json, sys\n"
      "def strict(pairs):\n"
      "    keys = [k for k, _ in pairs]\n"
      "    assert len(keys) == len(set(keys)), keys\n"
      "    return dict(pairs)\n"
      "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
      "    text = line[:-1]\n"
      "    value = json.loads(text, object_pairs_hook=strict)\n"
      "    assert list(value) == [\"version\", \"body\"] and value[\"version\"] == 2\n"
      "    again = json.dumps(value, ensure_ascii=False, separators=(\",\", \":\"))\n"
      "    assert again == text, (again, text)\n"
      "print(\"ok\")\n"
      "' " +
      std::string(path);
  FILE *python = popen(command.c_str(), "r");
  ASSERT_NE(python, nullptr);
  char output[64] = {};
  // Reads to the end of the output before pclose, and the file is removed only after Python has
  // exited. A failed assert in the script shows up as a nonzero status and a missing "ok".
  std::size_t got = fread(output, 1, sizeof output - 1, python);
  int status = pclose(python);
  unlink(path);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(output, got), "ok\n");
}

}  // namespace
}  // namespace protocol
