#include "common/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

namespace common::json {
namespace {

std::string written(void (*fill)(Writer &)) {
  SecretBuffer out;
  Writer w(out);
  fill(w);
  return std::string(out.begin(), out.end());
}

TEST(JsonParse, NumberKindsAreToldApart) {
  struct Case {
    const char *text;
    Kind kind;
  } cases[] = {
      {"0", Kind::Unsigned},
      {"18446744073709551615", Kind::Unsigned},
      {"18446744073709551616", Kind::BigInteger},
      {"-1", Kind::Negative},
      {"-0", Kind::Negative},
      {"-99999999999999999999", Kind::BigInteger},
      {"22.0", Kind::Float},
      {"2e1", Kind::Float},
      {"1E3", Kind::Float},
  };
  for (const auto &c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_unsigned(), 18446744073709551615ull);
}

TEST(JsonParse, NumbersBeyondADoubleAreRefusedTinyOnesAreZero) {
  EXPECT_FALSE(parse("1.5e337"));
  EXPECT_FALSE(parse("-1e309"));
  EXPECT_FALSE(parse(std::string(400, '9')));
  EXPECT_EQ(parse(std::string(300, '9'))->kind(), Kind::BigInteger);
  for (const char *tiny : {"1e-400", "0.00000000000000000000000000000000000000000001e-300", "-2.5e-999"}) {
    auto v = parse(tiny);
    ASSERT_TRUE(v) << tiny;
    EXPECT_EQ(v->kind(), Kind::Float);
    EXPECT_EQ(v->as_float(), 0.0) << tiny;
  }
}

TEST(JsonParse, ObjectsKeepOrderAndRepeatedKeys) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].first, "b");
  EXPECT_EQ(v->members()[1].first, "a");
  EXPECT_EQ(v->members()[2].first, "b");
  EXPECT_EQ(v->members()[2].second.as_unsigned(), 3u);
}

TEST(JsonParse, RefusesWhatTheProtocolRefuses) {
  for (const char *text : {"", " ", "\xEF\xBB\xBF{}", "{} x", "{}{}", "[1,]", "{\"a\":1,}", "'a'",
                           "\"\xC3\x28\"", "\"\\ud800\"", "\"a\x01\"", "NaN", "01", "+1"}) {
    EXPECT_FALSE(parse(text)) << text;
  }
  // A NUL byte is no end of the text: what follows the value still counts.
  for (std::string_view text : {std::string_view("{}\0", 3), std::string_view("1\0x", 3),
                                std::string_view("\0", 1), std::string_view("\"a\0\"", 4)}) {
    EXPECT_FALSE(parse(text)) << text.size();
  }
  for (const char *text : {" {} \n\t\r", "\"\\u00e9\\ud83d\\ude00\"", "[]", "null"}) {
    EXPECT_TRUE(parse(text)) << text;
  }
}

TEST(JsonParse, StringsAreStrictUtf8AndEscapesDecode) {
  for (const char *text : {"\"\xC0\xAF\"",
                           "\"\xE0\x80\xAF\"",
                           "\"\xED\xA0\x80\"",
                           "\"\xF4\x90\x80\x80\"",
                           "\"\xF5\x80\x80\x80\"",
                           "\"\xE4\xB8\"",
                           "\"\\udc00\"",
                           "\"\\ud800\\u0041\"",
                           "\"\\x41\"",
                           "\"\\u12G4\"",
                           "\"abc",
                           "[\"a\" \"b\"]",
                           "{\"a\" 1}",
                           "{1:2}",
                           "tru",
                           "1.",
                           ".5",
                           "-",
                           "1e",
                           "--1",
                           "[-01]"}) {
    EXPECT_FALSE(parse(text)) << text;
  }
  struct Case {
    const char *text;
    std::string decoded;
  };
  for (const auto &c :
       {Case{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"}, Case{"\"\\u0000\"", std::string(1, '\0')},
        Case{"\"\xF4\x8F\xBF\xBF\xE4\xB8\xAD\"", "\xF4\x8F\xBF\xBF\xE4\xB8\xAD"},
        Case{"\"\\uD83D\\uDE00\\u00e9\"", "\xF0\x9F\x98\x80\xC3\xA9"}}) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->as_string(), c.decoded) << c.text;
  }
  const std::string long_text(100000, 'k');
  EXPECT_EQ(parse("\"" + long_text + "\"")->as_string(), long_text);
}

TEST(JsonParse, NumbersBeyondADoubleAndTextAfterANul) {
  EXPECT_EQ(parse("1e-400")->kind(), Kind::Float);
  EXPECT_EQ(parse("0.0000e-999999999999")->kind(), Kind::Float);
  EXPECT_EQ(parse("123456789012345678901234567890")->kind(), Kind::BigInteger);
  for (const std::string &text :
       {std::string("1e400"), std::string("-1.5E+999"), "9" + std::string(400, '0'),
        "-9" + std::string(400, '0'), std::string("{}\0{}", 5), std::string("1\0", 2)}) {
    EXPECT_FALSE(parse(text)) << text;
  }
}

TEST(JsonParse, DepthLimitIs127) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)));
  EXPECT_FALSE(parse(nested(128)));
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_FALSE(parse(objects));
}

// Runs `work` on a thread with a 1 MiB stack, an eighth of the usual one, as
// a reader of outside input may have to make do with.
void on_small_stack(std::function<void()> work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, std::size_t{1} << 20), 0);
  pthread_t thread;
  auto run = [](void *argument) -> void * {
    (*static_cast<std::function<void()> *>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// However deep a caller asks the reader to go, it stops where its stack (and
// that of the tree's copies and destruction) would run out.
TEST(JsonParse, NestingNoStackHoldsIsRefusedWhateverLimitTheCallerAsks) {
  const std::size_t asked = std::size_t{1} << 20;
  on_small_stack([&] {
    EXPECT_FALSE(parse(nested_arrays(asked), {asked, 0}));
    std::string objects;
    for (std::size_t i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_FALSE(parse(objects + "1" + std::string(100000, '}'), {asked, 0}));
    auto deepest = parse(nested_arrays(kMaxSupportedDepth), {asked, 0});
    ASSERT_TRUE(deepest);
    Value copy = *deepest;
    EXPECT_TRUE(copy.is_array());
    EXPECT_FALSE(parse(nested_arrays(kMaxSupportedDepth + 1), {asked, 0}));
  });
}

// A text may hold only as many values as its length allows: a frame of a
// million tiny values is refused, while the densest lists this system
// writes read whole.
TEST(JsonParse, ValuesAreBoundedByTheTextsLength) {
  const std::size_t frame = 0x200000;
  std::string zeros = "[0";
  while (zeros.size() < frame - 1) zeros += ",0";
  zeros += "]";
  auto refused = parse(zeros);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("more JSON values"), std::string::npos) << refused.error();
  EXPECT_TRUE(parse(zeros, {kMaxDepth, 0})) << "0 lifts the bound";

  for (const char *element : {"1", "[0]", "[[0]]", "{\"\":[0,0,0,0,0,0]}"}) {
    std::string dense = std::string("[") + element;
    while (dense.size() < 1000000) dense += std::string(",") + element;
    EXPECT_FALSE(parse(dense + "]")) << element;
  }
  // Small texts may be dense: a whole request in array form, for one.
  EXPECT_TRUE(parse(R"(["approve","t",["",""]])"));
  std::string allowance = "[0";
  for (std::size_t i = 2; i < kValueAllowance; ++i) allowance += ",0";
  EXPECT_TRUE(parse(allowance + "]"));

  // Even with every text empty, a list of sessions spends more bytes a value.
  std::string sessions = "[";
  while (sessions.size() < frame - 64)
    sessions += R"({"target":{"id":"","host":"","port":0,"username":"","privateKey":false},)"
                R"("revision":0,"hostKey":"","cleanupPending":false},)";
  sessions.back() = ']';
  EXPECT_TRUE(parse(sessions));
}

// The counting pass is left out for a text too short to fail it: at most
// one value per byte and the root. Around that length, a text of nothing
// but commas is refused for its values exactly when the count exceeds the
// budget, and for its syntax below that.
TEST(JsonParse, BudgetFaultsAroundTheShortestTextThatCanHaveThem) {
  const std::size_t shortest = (kValueAllowance - 1) * kBytesPerValue / (kBytesPerValue - 1) + 1;
  for (std::size_t length = shortest - 3; length <= shortest + 3; ++length) {
    const bool over = length + 1 > kValueAllowance + length / kBytesPerValue;
    auto refused = parse(std::string(length, ','));
    ASSERT_FALSE(refused) << length;
    EXPECT_EQ(refused.error().starts_with("more JSON values"), over) << length << ": " << refused.error();
  }
  EXPECT_FALSE(parse(std::string(shortest - 1, ',')).error().starts_with("more JSON values"));
  EXPECT_TRUE(parse(std::string(shortest, ',')).error().starts_with("more JSON values"));
}

TEST(JsonWrite, CompactWithProtocolEscaping) {
  EXPECT_EQ(
      written([](Writer &w) {
        w.begin_object().key("a").string("x\"\\/\x1f\x7f\xc3\xa9\b\t\n\f\r").key("b").unsigned_integer(0);
        w.key("c").begin_array().boolean(true).null().unsigned_integer(18446744073709551615ull).end_array();
        w.key("d").begin_object().end_object().end_object();
      }),
      "{\"a\":\"x\\\"\\\\/\\u001f\x7f\xc3\xa9\\b\\t\\n\\f\\r\",\"b\":0,"
      "\"c\":[true,null,18446744073709551615],\"d\":{}}");
}

TEST(JsonWrite, ReadsBackWhatItWrites) {
  std::string all;
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  SecretBuffer out;
  Writer(out).string(all);
  auto v = parse(std::string_view(reinterpret_cast<const char *>(out.data()), out.size()));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), all);
}

}  // namespace
}  // namespace common::json
