/*
 * Pins down the JSON text of requests, responses and the envelope around them, with no socket
 * involved. Samples are written to text and read back to prove that nothing is lost, while tables
 * of literal texts fix which other spellings are accepted and which are refused. A message may
 * come as an object, with its tag in any position, or as an array that starts with the tag and
 * lists the fields in order. The envelope tests at the end add the version number, first read
 * alone and then together with a body.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "json_text.h"
#include "protocol/envelope.h"
#include "support/protocol_samples.h"

namespace protocol {
namespace {

using testing::read_text_as;
using testing::written;

// Reads a bare request, without envelope or frame. Text that is not JSON comes back as an error in
// the same way as a refused message.
auto read_request(std::string_view text) { return read_text_as(text, Request::deserialize); }
auto read_response(std::string_view text) { return read_text_as(text, Response::deserialize); }

TEST(Requests, EveryKindReadsBackEqual) {
  for (const Request &request : testing::every_request()) {
    std::string text = written(request);
    auto back = read_request(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, request) << text;
    // Position 0 matters: the reader takes the tag anywhere, so reading back alone would not
    // notice a writer that stopped putting it first.
    EXPECT_EQ(text.find("{\"operation\":\"" + std::string(request.operation()) + "\""), 0u) << text;
  }
}

TEST(Requests, WrittenForms) {
  EXPECT_EQ(written(Request(Request::Status{})), R"({"operation":"status"})");
  EXPECT_EQ(written(Request(Request::List{})), R"({"operation":"list"})");
  // Missing secrets are written as an explicit null rather than left out, although the reader
  // takes both.
  EXPECT_EQ(written(Request(Request::Approve{"t", std::nullopt})),
            R"({"operation":"approve","ticket":"t","secrets":null})");
  EXPECT_EQ(written(Request(Request::Connect{"i", ""})), R"({"operation":"connect","id":"i","proxy":""})");
  EXPECT_EQ(written(Request(Request::Batch{})), R"({"operation":"batch","tickets":[]})");
  EXPECT_EQ(written(Request(Request::CleanupComplete{"i", 5})),
            R"({"operation":"cleanupComplete","id":"i","revision":5})");
}

// Leniency differs by kind. Status and list skip unknown fields, even repeated ones, while connect
// refuses them. In the object form of approve, secrets may be absent or null with the same
// meaning; the array form has no names to go by, so there the null must be present. A change's
// kind may be given by number, 2 being Trust, but an operation may not. The largest revision is
// 18446744073709551615, the top of 64 unsigned bits.
TEST(Requests, AcceptedForms) {
  struct Case {
    const char *text;
    Request expected;
  } cases[] = {
      {R"({"operation":"status","x":[1,{"y":null}],"x":2})", Request::Status{}},
      {R"({"a":1,"operation":"list"})", Request::List{}},
      {R"({"proxy":"","operation":"connect","id":"i"})", Request::Connect{"i", ""}},
      {R"({"operation":"approve","ticket":"t"})", Request::Approve{"t", std::nullopt}},
      {R"({"operation":"approve","ticket":"t","secrets":null})", Request::Approve{"t", std::nullopt}},
      {R"({"operation":"approve","ticket":"t","secrets":["p","k"]})",
       Request::Approve{"t", Secrets(common::SecretString("p"), common::SecretString("k"))}},
      {R"({"operation":"batch","tickets":[]})", Request::Batch{}},
      {R"({"operation":"cleanupComplete","id":"i","revision":18446744073709551615})",
       Request::CleanupComplete{"i", 18446744073709551615ull}},
      {R"({"operation":"beginUpdate","size":0,"signature":""})", Request::BeginUpdate{0, ""}},
      {R"({"operation":"stage","change":{"id":"x","kind":2},"proxy":""})",
       Request::Stage{Change(Change::Trust{"x"}), ""}},
      {R"(["status"])", Request::Status{}},
      {R"(["cancel","t"])", Request::Cancel{"t"}},
      {R"(["approve","t",null])", Request::Approve{"t", std::nullopt}},
      {R"(["stageImport",["i","h",1,"u",false],["p","k"],""])",
       Request::StageImport{Target{"i", "h", 1, "u", false},
                            Secrets(common::SecretString("p"), common::SecretString("k")), ""}},
  };
  for (const auto &c : cases) {
    auto request = read_request(c.text);
    ASSERT_TRUE(request) << c.text << ": " << request.error();
    EXPECT_EQ(*request, c.expected) << c.text;
  }
}

// A known field given twice is refused, and so is a repeated tag, even for status, which ignores
// other repeats. Whole numbers must be written plainly: 1.0, 1e3 and "1" all fail, as does
// 18446744073709551616, one past the 64-bit range. Secrets are optional only for approve;
// stageImport needs them and does not take null. Arrays must have exactly the right number of
// elements.
TEST(Requests, RefusedForms) {
  const char *cases[] = {
      R"({"operation":"Status"})",
      R"({"operation":0})",
      R"({"operation":"status","operation":"status"})",
      R"({"ticket":"t"})",
      "[]",
      R"("status")",
      "1",
      "true",
      "null",
      R"({"operation":null})",
      R"({"operation":"connect","id":"i","proxy":"","x":1})",
      R"({"operation":"connect","id":"i"})",
      R"({"operation":"connect","id":"i","proxy":null})",
      R"({"operation":"stageImport","target":["i","h",1,"u",false],"proxy":""})",
      R"({"operation":"stageImport","target":["i","h",1,"u",false],"secrets":null,"proxy":""})",
      R"({"operation":"cleanupComplete","id":"i","revision":-1})",
      R"({"operation":"cleanupComplete","id":"i","revision":1.0})",
      R"({"operation":"cleanupComplete","id":"i","revision":1e3})",
      R"({"operation":"cleanupComplete","id":"i","revision":"1"})",
      R"({"operation":"cleanupComplete","id":"i","revision":18446744073709551616})",
      R"({"operation":"beginUpdate","size":-1,"signature":""})",
      R"({"operation":"batch","tickets":["a",1]})",
      R"({"operation":"batch","tickets":null})",
      R"({"operation":"batch","tickets":{}})",
      R"({"operation":"review","ticket":"a","ticket":"a"})",
      R"({"operation":"approve","ticket":"t","secrets":{"password":"p"}})",
      R"({"operation":"approve","ticket":"t","secrets":"p"})",
      R"({"operation":"stage","change":{"kind":"delete","id":"x","y":1},"proxy":""})",
      R"(["status",1])",
      R"(["approve","t"])",
      R"(["cancel"])",
      R"(["cancel","t","u"])",
      R"([1])",
      R"(["list",null])"};
  // Only the refusal is checked, not its reason. Keep new rows valid JSON with a single departure
  // from an accepted form, or they may be refused for something other than the rule they stand
  // for.
  for (const char *text : cases) EXPECT_FALSE(read_request(text)) << text;
}

TEST(Responses, EveryKindReadsBackEqual) {
  for (const Response &response : testing::every_response()) {
    std::string text = written(response);
    auto back = read_response(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, response) << text;
  }
  EXPECT_EQ(written(Response(Response::Complete{})), R"({"status":"complete"})");
  EXPECT_EQ(written(Response(Response::Connected{})), R"({"status":"connected"})");
  // This version is a field of the ready response itself, apart from the one in the envelope.
  EXPECT_EQ(written(Response(Response::Ready{2})), R"({"status":"ready","version":2})");
  EXPECT_EQ(written(Response(Response::Error{"服务操作无效"})),
            R"({"status":"error","message":"服务操作无效"})");
  EXPECT_EQ(written(Response(Response::Profiles{})), R"({"status":"profiles","profiles":[]})");
}

// Responses are more lenient than requests: even error, which has a field of its own, skips
// unknown fields and their repeats, where a connect request would be refused. The version in ready
// is 32 bits wide, so 4294967295 is the last value that reads.
TEST(Responses, AcceptedForms) {
  struct Case {
    const char *text;
    Response expected;
  } cases[] = {
      {R"({"message":"x","status":"error"})", Response::Error{"x"}},
      {R"({"status":"complete","ticket":"t"})", Response::Complete{}},
      {R"({"status":"error","message":"x","extra":{"a":[1,2]},"extra":1})", Response::Error{"x"}},
      {R"({"status":"ready","version":4294967295})", Response::Ready{4294967295u}},
      {R"({"status":"profiles","profiles":[]})", Response::Profiles{}},
      {R"(["staged","t"])", Response::Staged{"t"}},
      {R"(["complete"])", Response::Complete{}},
      {R"(["connected"])", Response::Connected{}},
  };
  for (const auto &c : cases) {
    auto response = read_response(c.text);
    ASSERT_TRUE(response) << c.text << ": " << response.error();
    EXPECT_EQ(*response, c.expected) << c.text;
  }
}

// Leniency ends at the known fields: a repeated tag or version, a missing field, or null in place
// of a list or text is refused. 4294967296 is one past the 32-bit range and must not wrap to 0.
// The array form has no room for extras, so complete with a second element fails although its
// object form ignores one.
TEST(Responses, RefusedForms) {
  const char *cases[] = {R"({"status":"Ready","version":2})",
                         R"({"status":0})",
                         R"({"version":2})",
                         R"({"status":"ready"})",
                         R"({"status":"ready","version":2,"version":2})",
                         R"({"status":"complete","status":"complete"})",
                         R"({"status":"ready","version":4294967296})",
                         R"({"status":"ready","version":-1})",
                         R"({"status":"ready","version":2.0})",
                         R"({"status":"ready","version":"2"})",
                         R"({"status":"profiles","profiles":null})",
                         R"({"status":"profiles","profiles":{}})",
                         R"({"status":"profiles","profiles":[1]})",
                         R"({"status":"staged","ticket":1})",
                         R"({"status":"review","review":null})",
                         R"({"status":"batchReview","reviews":[null]})",
                         R"(["complete",1])",
                         R"(["staged"])",
                         "[]",
                         R"("complete")",
                         "null",
                         "2",
                         R"({"status":"error","message":null})"};
  for (const char *text : cases) EXPECT_FALSE(read_response(text)) << text;
}

TEST(Responses, ListsLongerThanTheAdvanceReservationReadWhole) {
  // Many tiny elements must not make the reader reserve room for them all
  // at once; the list still reads whole.
  const std::size_t count = 1024 * 1024 / sizeof(Profile) + 10;
  std::string text = R"({"status":"profiles","profiles":[)";
  for (std::size_t i = 0; i < count; ++i)
    text += (i ? "," : "") + std::string(R"([["i","h",1,"u",false],1,"",false])");
  text += "]}";
  auto response = read_response(text);
  ASSERT_TRUE(response);
  EXPECT_EQ(std::get<Response::Profiles>(response->value).profiles.size(), count);
}

}  // namespace
}  // namespace protocol

namespace protocol {
namespace {

// The version must be readable even when the body means nothing to this code, so the body and
// unknown fields are skipped. The text still has to be valid JSON throughout, which is why the
// trailing comma in [1,] is refused. As an array it takes the version alone: [7] gives 7, but
// [2,{}] is refused.
TEST(Envelope, VersionOnlySeesOnlyTheVersion) {
  struct Case {
    const char *text;
    // Needs a 64-bit long, so that the largest version, 4294967295, stays distinct from the -1
    // that marks a refusal.
    long version;  // -1: refused
  } cases[] = {
      {R"({"version":3,"body":{"operation":"nope","x":[1,{}]}})", 3},
      {R"({"body":42,"version":0,"other":null})", 0},
      {R"({"version":4294967295})", 4294967295},
      {"[7]", 7},
      {"[2,{}]", -1},
      {"[]", -1},
      {R"({"body":{}})", -1},
      {R"({"version":2,"version":2})", -1},
      {R"({"version":4294967296})", -1},
      {R"({"version":"2"})", -1},
      {R"({"version":2,"body":[1,]})", -1},
      {"2", -1},
  };
  for (const auto &c : cases) {
    auto view = VersionOnly::deserialize(c.text);
    EXPECT_EQ(view ? static_cast<long>(view->version) : -1, c.version) << c.text;
  }
}

TEST(Envelope, WritesVersionThenBodyAndReadsEitherOrder) {
  common::SecretBuffer out;
  common::json::Writer writer(out);
  // The writer appends to the buffer it was built on, so the finished text is found in out.
  Envelope::serialize_response(writer, Response(Response::Staged{"t"}));
  EXPECT_EQ(std::string(out.begin(), out.end()), R"({"version":2,"body":{"status":"staged","ticket":"t"}})");
  // Envelope and body choose their form independently: here an object holds an array body, and the
  // next check uses arrays for both, where the version must come first.
  EXPECT_EQ(*Envelope::deserialize_response(R"({"body":["staged","t"],"version":2})"),
            Response(Response::Staged{"t"}));
  EXPECT_EQ(*Envelope::deserialize_request(R"([2,["review","t"]])"), Request(Request::Review{"t"}));
  // Unlike the version-only reader, the full envelope refuses unknown fields and needs exactly two
  // elements in array form. Its version cannot be negative.
  for (const char *text : {R"({"version":2})", R"({"version":2,"body":["list"],"x":1})", R"([2])",
                           R"([2,["list"],3])", R"({"version":-2,"body":["list"]})"})
    EXPECT_FALSE(Envelope::deserialize_request(text)) << text;
}

}  // namespace
}  // namespace protocol
