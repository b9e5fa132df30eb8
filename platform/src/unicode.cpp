/*
 * Converts UTF-8 names to UTF-16, upper-cases them and compares them without regard to case,
 * through ICU. utf8_to_utf16 is the gate for the rest: upcase_utf16 works on its result, while
 * fold_case calls it only to reject invalid or oversized text and then folds the original bytes.
 * equal_ignoring_case compares two results of fold_case.
 */
#include "unicode.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace platform::detail {

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  // ICU takes int32_t lengths, so longer text is refused before the casts below could lose bits.
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // This pass only measures, so a buffer overflow error is its normal result for non-empty text.
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

std::optional<std::u16string> upcase_utf16(std::string_view text) {
  auto wide = utf8_to_utf16(text);
  if (!wide) return std::nullopt;
  std::u16string out;
  out.reserve(wide->size());
  std::size_t i = 0;
  while (i < wide->size()) {
    UChar32 c;
    U16_NEXT(wide->data(), i, wide->size(), c);
    UChar32 upper = u_toupper(c);
    // An upper-case form above U+FFFF takes two units: U+10428 becomes U+10400, pushed as D801
    // DC00.
    if (U_IS_BMP(upper)) {
      out.push_back(static_cast<char16_t>(upper));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(upper)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(upper)));
    }
  }
  return out;
}

std::optional<std::string> fold_case(std::string_view text) {
  if (!utf8_to_utf16(text)) return std::nullopt;
  icu::UnicodeString value =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  value.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  value.toUTF8String(out);
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // Identical bytes match even if they are invalid UTF-8; differing text with an invalid side is
  // unequal.
  if (a == b) return true;
  auto fa = fold_case(a);
  auto fb = fold_case(b);
  return fa && fb && *fa == *fb;
}

}  // namespace platform::detail
