#include "common/unicode_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace common::text {
namespace {

// Each length's first and last code point, the last one of all included.
TEST(UnicodeText, EncodesEachLengthAtItsBounds) {
  const struct {
    char32_t code_point;
    std::string utf8;
  } cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto &c : cases) {
    char bytes[4];
    EXPECT_EQ(std::string(bytes, encode_utf8(c.code_point, bytes)), c.utf8)
        << std::hex << static_cast<std::uint32_t>(c.code_point);
    std::string appended = "a";
    append_utf8(appended, c.code_point);
    EXPECT_EQ(appended, "a" + c.utf8);
  }
}

// A surrogate without its partner fails the strict conversion and becomes
// U+FFFD in the lenient one, one unit at a time: the unit after a lone high
// surrogate is read on its own.
TEST(UnicodeText, UnpairedSurrogatesFailOrAreReplaced) {
  const struct {
    std::u16string units;
    std::optional<std::string> strict;
    std::string lenient;
  } cases[] = {
      {u"a\u00E9\u4E2D", "a\xC3\xA9\xE4\xB8\xAD", "a\xC3\xA9\xE4\xB8\xAD"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {{0xD83D}, std::nullopt, "\xEF\xBF\xBD"},
      {{0xDE00, 'x'}, std::nullopt, "\xEF\xBF\xBDx"},
      {{0xD83D, 'x'}, std::nullopt, "\xEF\xBF\xBDx"},
      {{0xD83D, 0xD83D, 0xDE00}, std::nullopt, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  int n = 0;
  for (const auto &c : cases) {
    EXPECT_EQ(utf16_to_utf8(c.units, false), c.strict) << "case " << n;
    EXPECT_EQ(utf16_to_utf8(c.units, true), c.lenient) << "case " << n;
    ++n;
  }
}

TEST(UnicodeText, StepsOverOneCodePointAtATime) {
  const std::u16string units{'a', 0xD83D, 0xDE00, 0xDC00};
  std::size_t i = 0;
  EXPECT_EQ(next_utf16_code_point(units, i), U'a');
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(next_utf16_code_point(units, i), U'\U0001F600');
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(next_utf16_code_point(units, i), std::nullopt);
  EXPECT_EQ(i, 4u);
}

// The check and the decoding agree on every form: overlong, surrogate, out
// of range, cut short, a stray continuation byte, and well-formed texts.
TEST(UnicodeText, ValidityMatchesDecoding) {
  for (const std::string text : {
           "",
           "ascii only",
           "caf\xc3\xa9",
           "\xe4\xb8\xad\xe6\x96\x87",
           "\xf0\x9f\x98\x80",
           "\xf4\x8f\xbf\xbf",
           "\xc0\xaf",
           "\xe0\x80\xaf",
           "\xed\xa0\x80",
           "\xf4\x90\x80\x80",
           "\xf8\x88\x80\x80\x80",
           "\x80",
           "a\xc3",
           "a\xe4\xb8",
           "\xf0\x9f\x98",
           "\xc3\xa9\xff",
           "\xc3(",
           "0f8fad5b-d9cb-469f-a165-70867728950e",
       }) {
    EXPECT_EQ(is_valid_utf8(text), decode_utf8(text).has_value()) << text;
  }
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("a\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
}

}  // namespace
}  // namespace common::text
