// Differential check of the strict JSON reader against nlohmann's: both
// must accept and refuse the same texts (the reader's own limits set
// aside: depth and the byte-order mark), and accepted texts must give the
// same values. Texts nested deeper than the reader can go are only checked
// to be refused; the comparison below recurses too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/json.h"

namespace {

using common::json::Kind;
using common::json::Value;
using nl = nlohmann::json;

bool same(const Value &ours, const nl &theirs) {
  switch (ours.kind()) {
    case Kind::Null:
      return theirs.is_null();
    case Kind::Bool:
      return theirs.is_boolean() && theirs.get<bool>() == ours.as_bool();
    case Kind::Unsigned:
      return theirs.is_number_unsigned() && theirs.get<std::uint64_t>() == ours.as_unsigned();
    case Kind::Negative:
      return theirs.is_number_integer() && !theirs.is_number_unsigned() &&
             theirs.get<std::int64_t>() == ours.as_negative();
    case Kind::BigInteger:
    case Kind::Float:
      return theirs.is_number_float();
    case Kind::String:
      return theirs.is_string() && theirs.get_ref<const std::string &>() == ours.as_string();
    case Kind::Array: {
      if (!theirs.is_array() || theirs.size() != ours.items().size()) return false;
      for (std::size_t i = 0; i < ours.items().size(); ++i)
        if (!same(ours.items()[i], theirs[i])) return false;
      return true;
    }
    case Kind::Object: {
      if (!theirs.is_object()) return false;
      // nlohmann keeps the last of repeated keys; compare against that one.
      for (std::size_t i = 0; i < ours.members().size(); ++i) {
        const auto &[key, value] = ours.members()[i];
        bool last = true;
        for (std::size_t j = i + 1; j < ours.members().size(); ++j)
          last = last && ours.members()[j].first != key;
        if (!last) continue;
        auto found = theirs.find(key);
        if (found == theirs.end() || !same(value, *found)) return false;
      }
      return true;
    }
  }
  return false;
}

// How deep arrays and objects nest, counted outside strings as the reader
// tokenises them (an escape hides the byte after the backslash).
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  // nlohmann takes a NUL byte for the end of its input (and would accept
  // "1\0x"); our reader refuses it like any other byte after the value.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return 0;
  const std::size_t depth = common::json::kMaxSupportedDepth;
  // Asked for far more than it can hold, the reader must still refuse in time.
  auto ours = common::json::parse(text, {std::size_t{1} << 20, 0});
  if (nesting(text) > depth) {
    if (ours) __builtin_trap();
    return 0;
  }
  nl theirs = nl::parse(text.begin(), text.end(), nullptr, false);
  if (ours.has_value() != !theirs.is_discarded()) __builtin_trap();
  if (ours && !same(*ours, theirs)) __builtin_trap();
  return 0;
}
