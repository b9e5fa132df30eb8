// The ticket record: its exact written form, what both readers accept and
// refuse, and the release that rewrites it through a pending file.

#include "update/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "installation/pretty_json.h"
#include "platform/accounts.h"
#include "platform/paths.h"
#include "support/release_keys.h"
#include "support/system_root.h"

namespace {

using update::Manifest;

// Checks the JSON record of an update ticket, first in memory and then on disk. A sample record is
// encoded and read back, and the client and service readers judge one table of inputs. The release
// tests then write such a record under a temporary system root, call release_ticket with a Windows
// path, and inspect the same file through its native path. Ticket and owner are shared constants
// because a release is refused when either differs from the record.
constexpr char kTicket[] = "3f2504e0-4f89-41d3-9a0c-0305e82c3399";
constexpr char kOwner[] = "S-1-5-21-1-2-3-1000";

// The signature holds a quote, a backslash, the control byte 0x01 and a character outside ASCII,
// so one record shows how the writer treats each. The hex escape ends where it does because the
// next character is no hexadecimal digit.
Manifest sample() { return Manifest{kTicket, kOwner, "c2ln\"\\\x01字", 1700000300, 4242}; }

std::string as_text(const common::SecretBuffer &bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ManifestTest, WritesCompactJsonInFieldOrder) {
  auto json = Manifest::to_json(sample());
  ASSERT_TRUE(json);
  EXPECT_EQ(as_text(*json),
            "{\"ticket\":\"3f2504e0-4f89-41d3-9a0c-0305e82c3399\",\"owner\":\"S-1-5-21-1-2-3-1000\","
            "\"signature\":\"c2ln\\\"\\\\\\u0001字\",\"expires\":1700000300,\"caller_pid\":4242}");
  for (auto reader : {&Manifest::deserialize_for_client, &Manifest::deserialize_for_service}) {
    auto back = reader(as_text(*json));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample());
  }
}

TEST(ManifestTest, ReadersAcceptAndRefuseTheSameInputs) {
  // Three of the four required fields, without braces, so that a row can add its own expires,
  // caller_pid and ending.
  const std::string head = R"("ticket":"t","owner":"o","signature":"s")";
  struct Case {
    const char *name;
    std::string text;
    bool accepted;
    // Rows that leave this out expect 0, which is what a record without caller_pid reads as.
    std::uint32_t caller_pid = 0;
  };
  // An array is read by position: ticket, owner, signature, expires, then an optional caller_pid,
  // so four or five items pass and three or six do not. The largest numbers are 2^64 - 1 for
  // expires and 2^32 - 1 for caller_pid; one more is refused. Unknown keys pass whatever they
  // hold.
  const std::vector<Case> cases = {
      {"all five", "{" + head + R"(,"expires":5,"caller_pid":7})", true, 7},
      {"any order", R"({"caller_pid":7,"expires":5,"signature":"s","owner":"o","ticket":"t"})", true, 7},
      {"no caller_pid", "{" + head + R"(,"expires":5})", true, 0},
      {"extra keys of any type", "{" + head + R"(,"x":{"a":[1,null]},"expires":5,"y":-1.5})", true},
      {"line break after", "{" + head + R"(,"expires":5})" + "\r\n \t", true},
      {"array of four", R"(["t","o","s",5])", true},
      {"array of five", R"(["t","o","s",5,9])", true, 9},
      {"array of six", R"(["t","o","s",5,9,1])", false},
      {"array of three", R"(["t","o","s"])", false},
      {"caller_pid null", "{" + head + R"(,"expires":5,"caller_pid":null})", false},
      {"repeated key", "{" + head + R"(,"expires":5,"expires":6})", false},
      {"missing expires", "{" + head + "}", false},
      {"expires negative", "{" + head + R"(,"expires":-1})", false},
      {"expires fraction", "{" + head + R"(,"expires":1.5})", false},
      {"expires largest", "{" + head + R"(,"expires":18446744073709551615})", true},
      {"expires too large", "{" + head + R"(,"expires":18446744073709551616})", false},
      {"caller_pid too large", "{" + head + R"(,"expires":5,"caller_pid":4294967296})", false},
      {"caller_pid largest", "{" + head + R"(,"expires":5,"caller_pid":4294967295})", true, 4294967295u},
      {"ticket a number", R"({"ticket":1,"owner":"o","signature":"s","expires":5})", false},
      {"key case matters", R"({"Ticket":"t","owner":"o","signature":"s","expires":5})", false},
      {"text after", "{" + head + R"(,"expires":5}x)", false},
      {"lone surrogate", R"({"ticket":"\udc00","owner":"o","signature":"s","expires":5})", false},
      {"not UTF-8", "{\"ticket\":\"\xff\",\"owner\":\"o\",\"signature\":\"s\",\"expires\":5}", false},
      {"a string", R"("t")", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Manifest::deserialize_for_client(c.text);
    auto service = Manifest::deserialize_for_service(c.text);
    EXPECT_EQ(client.has_value(), c.accepted);
    EXPECT_EQ(service.has_value(), c.accepted);
    if (client && c.accepted) {
      EXPECT_EQ(client->caller_pid, c.caller_pid);
    }
  }
}

TEST(ManifestTest, CallersTurnReaderErrorsIntoTheirOwnTexts) {
  // The helper puts one fixed text in place of the reader's error; state_save_error below lets a
  // success through.
  EXPECT_EQ(update::state_corrupt_error(Manifest::deserialize_for_service("{")).error(), "更新状态损坏");
  auto saved = update::state_save_error(Manifest::to_json(sample()));
  EXPECT_TRUE(saved);
  EXPECT_EQ(update::state_save_error(common::fail("x")).error(), "无法保存更新状态");
}

// path_ and native("manifest.json") name the same file: the update code takes the first, the test
// itself reads and writes through the second.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    // The record belongs to the service's account, whoever writes it.
    platform::VirtualAccount account;
    ASSERT_TRUE(platform::allocate_virtual_account("VarkoBroker", &account));
    ASSERT_EQ(::mkdir(root_.native("drives/C/up").c_str(), 0700), 0);
    path_ = "C:\\up\\manifest.json";
  }
  std::string native(const char *name) const { return root_.native(std::string("drives/C/up/") + name); }
  void write_record(const Manifest &record) {
    auto json = Manifest::to_json(record);
    test_support::write_file(native("manifest.json"), as_text(*json));
  }

  test_support::TemporarySystemRoot root_;
  std::string path_;
};

TEST_F(ReleaseTest, ExpiresTheRecordAndKeepsTheRest) {
  Manifest record = sample();
  write_record(record);
  // A key the writer does not know is dropped by the rewrite.
  std::string text = test_support::read_file(native("manifest.json"));
  // The last character is the closing brace, so the text now ends in
  // "caller_pid":4242,"later":[1]}.
  text.insert(text.size() - 1, ",\"later\":[1]");
  test_support::write_file(native("manifest.json"), text);

  // A reader that opened the old record keeps reading the old record: the
  // new one comes in by a rename, never by rewriting the file in place.
  ASSERT_EQ(::link(native("manifest.json").c_str(), native("witness").c_str()), 0);

  ASSERT_TRUE(update::release_ticket(path_, kOwner, kTicket));
  // The hard link still names the old inode; a write into manifest.json itself would show under
  // both names.
  EXPECT_EQ(test_support::read_file(native("witness")), text);
  record.expires = 0;
  EXPECT_EQ(test_support::read_file(native("manifest.json")), as_text(*Manifest::to_json(record)));
  EXPECT_NE(::access(native("manifest.pending").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(native("manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Released and expired tickets are released again.
  EXPECT_TRUE(update::release_ticket(path_, kOwner, kTicket));
}

TEST_F(ReleaseTest, RefusesAnotherTicketOrOwnerAndChangesNothing) {
  write_record(sample());
  const std::string before = test_support::read_file(native("manifest.json"));
  // The letter case of a hexadecimal digit counts.
  const std::string upper = "3F2504E0-4f89-41d3-9a0c-0305e82c3399";
  // One thing is wrong in each call, the owner's last digit or the case of one ticket letter, and
  // both get the same text.
  EXPECT_EQ(update::release_ticket(path_, "S-1-5-21-1-2-3-1001", kTicket).error(), "更新请求已失效");
  EXPECT_EQ(update::release_ticket(path_, kOwner, upper).error(), "更新请求已失效");
  EXPECT_EQ(test_support::read_file(native("manifest.json")), before);

  // A record cut short and a missing one have their own texts. This follows the comparison above
  // because it overwrites the record.
  test_support::write_file(native("manifest.json"), "{\"ticket\":");
  EXPECT_EQ(update::release_ticket(path_, kOwner, kTicket).error(), "更新状态无效");
  ASSERT_EQ(::unlink(native("manifest.json").c_str()), 0);
  EXPECT_EQ(update::release_ticket(path_, kOwner, kTicket).error(), "更新状态不可用");
}

TEST_F(ReleaseTest, APendingFileThatCannotBeWrittenIsReported) {
  // The directory does not exist, so the pending file cannot be made, and the error is not the
  // text passed in.
  EXPECT_EQ(update::commit_manifest("C:\\missing\\manifest.json", sample(), "无法释放更新票据").error(),
            "无法保存更新状态");
  // Only the last path component counts: the dot in a.b stays, and a name without extension gets
  // .pending added.
  EXPECT_EQ(installation::pending_path("C:\\a.b\\manifest.json"), "C:\\a.b\\manifest.pending");
  EXPECT_EQ(installation::pending_path("C:\\a.b\\manifest"), "C:\\a.b\\manifest.pending");
}

}  // namespace
