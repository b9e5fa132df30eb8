#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_view.h"
#include "common/paged_bytes.h"
#include "freed_memory.h"
#include "protocol/frame_io.h"
#include "support/socket_pair.h"

namespace protocol {
namespace {

using common::json::Member;
using testing::FreedMemory;
using testing::SocketPair;

constexpr std::string_view kPassword = "PASSWORD-MARKER-0123456789";
constexpr std::string_view kKey = "PRIVATE-KEY-MARKER-0123456789";

TEST(Wiping, InstrumentSeesAnUnwipedBlock) {
  auto *plain = new std::string(kPassword);
  testing::watch_frees(kPassword);
  delete plain;
  EXPECT_EQ(testing::stop_watching().blocks_with_marker, 1u);
}

// Appending moves the text to ever larger blocks (by memcpy, not through
// the vector): each block left behind goes back as zeros, and the text
// arrives whole, in both kinds of buffer.
TEST(Wiping, GrowingBuffersKeepTheirTextAndWipeTheBlocksTheyLeave) {
  // The whole text and where its pieces end, made before the watch: only
  // the buffers under test hold the marker while it runs.
  std::string expected;
  std::vector<std::size_t> ends;
  for (int i = 0; i < 200; ++i) {
    expected += std::string(kPassword) + std::to_string(i);
    ends.push_back(expected.size());
  }
  testing::watch_frees(kPassword.substr(0, 8));
  {
    common::SecretBuffer buffer;
    common::SecretString text;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      const std::string_view piece = std::string_view(expected).substr(begin, ends[i] - begin);
      begin = ends[i];
      common::append_raw(buffer, piece);
      text.append(piece);
      if (i % 50 == 0) common::reserve_more(buffer, 1000);  // a jump beyond doubling
    }
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char *>(buffer.data()), buffer.size()) == expected);
    EXPECT_TRUE(text.view() == expected);
  }
  EXPECT_EQ(testing::stop_watching().blocks_with_marker, 0u);
}

// Paged storage that is to be wiped gives its chunks back as zeros, also
// those it filled only in part; the same text in storage that is not wiped
// is seen by the instrument. Only heap chunks are seen by it: the text
// stays below the size at which chunks become pages of their own.
TEST(Wiping, PagedTextIsWipedWhenItsStorageGoes) {
  // Made before the watch: only the storage holds the marker while it runs.
  std::vector<std::string> pieces;
  for (int i = 0; i < 2000; ++i) pieces.push_back(std::string(kPassword) + std::to_string(i));
  for (const auto wipe : {common::PagedBytes::Wipe::Yes, common::PagedBytes::Wipe::No}) {
    SCOPED_TRACE(wipe == common::PagedBytes::Wipe::Yes ? "wiped" : "not wiped");
    testing::watch_frees(kPassword.substr(0, 8));
    {
      common::PagedBytes storage(wipe);
      for (const std::string &piece : pieces) (void)storage.append(common::as_bytes(piece));
    }
    const std::size_t seen = testing::stop_watching().blocks_with_marker;
    if (wipe == common::PagedBytes::Wipe::Yes) {
      EXPECT_EQ(seen, 0u);
    } else {
      EXPECT_GE(seen, 2u);
    }
  }
}

TEST(Wiping, SecretsDieWipedPasswordFirst) {
  auto secrets = std::make_unique<Secrets>(common::SecretString(kPassword), common::SecretString(kKey));
  const void *password = secrets->password.data();
  const void *key = secrets->privateKey.data();
  testing::watch_frees(kPassword.substr(0, 8));
  secrets.reset();
  FreedMemory freed = testing::stop_watching();
  EXPECT_EQ(freed.blocks_with_marker, 0u);
  long password_at = testing::free_position(password);
  long key_at = testing::free_position(key);
  ASSERT_GE(password_at, 0);
  ASSERT_GE(key_at, 0);
  EXPECT_LT(password_at, key_at);
}

Value text(std::string_view s) { return Value::string(std::string(s)); }

// Secrets, and requests carrying them, that fail after a secret text was
// read: nothing may go back to the heap still holding it.
TEST(Wiping, SecretsReadPartWayAreWiped) {
  auto object = [](std::vector<Member> members) { return Value::object(std::move(members)); };
  std::vector<std::function<Value()>> secrets_cases = {
      [&] {
        return object({{"password", text(kPassword)}});
      },
      [&] {
        return object({{"password", text(kPassword)}, {"privateKey", text(kKey)}, {"x", Value()}});
      },
      [&] {
        return object({{"password", text(kPassword)}, {"privateKey", Value::unsigned_integer(1)}});
      },
      [&] {
        return Value::array({text(kPassword), text(kKey), text(kKey)});
      },
      [&] { return Value::array({text(kPassword)}); },
  };
  for (std::size_t i = 0; i < secrets_cases.size(); ++i) {
    Value value = secrets_cases[i]();
    testing::watch_frees(kPassword.substr(0, 8));
    EXPECT_FALSE(Secrets::deserialize_from_content(value));
    { Value gone = std::move(value); }
    EXPECT_EQ(testing::stop_watching().blocks_with_marker, 0u) << "case " << i;
  }
  Value target =
      Value::array({text("i"), text("h"), Value::unsigned_integer(1), text("u"), Value::boolean(false)});
  std::vector<std::function<Value()>> request_cases = {
      [&] {  // the proxy after the secrets is not a text
        return Value::array({text("stageImport"), target, Value::array({text(kPassword), text(kKey)}),
                             Value::unsigned_integer(5)});
      },
      [&] {  // a foreign key after the secrets
        return object({{"operation", text("approve")},
                       {"secrets", Value::array({text(kPassword), text(kKey)})},
                       {"ticket", text("t")},
                       {"x", Value()}});
      },
  };
  for (std::size_t i = 0; i < request_cases.size(); ++i) {
    Value value = request_cases[i]();
    testing::watch_frees(kPassword.substr(0, 8));
    EXPECT_FALSE(Request::deserialize(value));
    { Value gone = std::move(value); }
    EXPECT_EQ(testing::stop_watching().blocks_with_marker, 0u) << "request case " << i;
  }
}

// The password holds escapes and non-ASCII letters, so that a reader
// decoding it piece by piece would grow (and reallocate) its copy.
const std::string kEscapedPassword = std::string(kPassword) + "\t\xC3\xB6\"\\" + std::string(40, 'x') + "\n";

Request approve_request() {
  return Request::Approve{"t", Secrets(common::SecretString(kEscapedPassword), common::SecretString(kKey))};
}

std::string approve_body() {
  Request approve = approve_request();
  auto body = encode_request_body(approve);
  return std::string(body->begin(), body->end());
}

// The body buffer of a read that ends early, is cancelled or is abandoned
// with its coroutine goes back to the heap as zeros only.
TEST(Wiping, FrameBufferOfAnUnfinishedReadIsWiped) {
  const std::string body = approve_body();
  // The header and the body up to the middle of the key; the test's own
  // copy lives until the watch ends.
  const std::string sent = testing::header_of(static_cast<std::uint32_t>(body.size())) +
                           body.substr(0, body.find(kKey.substr(0, 12)) + 12);
  enum class End { PeerCloses, Cancelled, Abandoned };
  for (End end : {End::PeerCloses, End::Cancelled, End::Abandoned}) {
    auto pair = std::make_unique<SocketPair>();
    testing::watch_frees(kPassword.substr(0, 8), body.size());
    SocketPair::send_raw(pair->client, sent);
    auto read = pair->spawn(read_request(pair->service));
    pair->context.poll();
    if (end == End::PeerCloses) pair->client.shutdown(testing::Socket::shutdown_send);
    if (end == End::Cancelled) pair->service.cancel();
    if (end != End::Abandoned) pair->run_all();
    EXPECT_EQ(read->has_value(), end != End::Abandoned);
    if (read->has_value()) {
      EXPECT_EQ((*read)->error(), kIncompleteText);
    }
    read.reset();
    pair.reset();  // destroys a suspended coroutine with its buffer
    FreedMemory freed = testing::stop_watching();
    EXPECT_EQ(freed.blocks_with_marker, 0u) << static_cast<int>(end);
    EXPECT_EQ(freed.blocks_of_size, 1u) << static_cast<int>(end);
    EXPECT_EQ(freed.dirty_blocks_of_size, 0u) << static_cast<int>(end);
  }
}

TEST(Wiping, FrameBuffersOfFinishedReadsAndWritesAreWiped) {
  const std::string body = approve_body();
  SocketPair pair;
  testing::watch_frees(kPassword.substr(0, 8), body.size());
  Request approve = approve_request();
  ASSERT_TRUE(pair.run(write_request(pair.client, approve)));
  FreedMemory written = testing::stop_watching();
  EXPECT_EQ(written.blocks_with_marker, 0u);
  EXPECT_EQ(written.dirty_blocks_of_size, 0u);

  // Reading, decoding and releasing the request leave no copy of a secret
  // behind: neither the frame, nor the parsed message, nor the request.
  testing::watch_frees(kPassword.substr(0, 8), body.size());
  auto read = std::make_unique<common::Result<Request>>(pair.run(read_request(pair.service)));
  ASSERT_TRUE(*read);
  bool equal = **read == approve;
  read.reset();
  FreedMemory freed = testing::stop_watching();
  EXPECT_TRUE(equal);
  EXPECT_EQ(freed.blocks_with_marker, 0u);
  EXPECT_EQ(freed.blocks_of_size, 1u);
  EXPECT_EQ(freed.dirty_blocks_of_size, 0u);
}

}  // namespace
}  // namespace protocol
