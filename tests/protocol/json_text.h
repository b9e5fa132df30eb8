#pragma once
// Small helpers for the protocol tests: write a value to text, read a value
// from text.

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace protocol::testing {

template <class T>
std::string written(const T &record) {
  common::SecretBuffer out;
  common::json::Writer writer(out);
  record.serialize(writer);
  return std::string(out.begin(), out.end());
}

// Parses `text` and hands the value to `read` (a deserialize_from_content).
template <class Read>
auto read_text_as(std::string_view text, Read read)
    -> decltype(read(std::declval<const common::json::Value &>())) {
  auto value = common::json::parse(text);
  if (!value) return std::move(value).take_error();
  return read(*value);
}

}  // namespace protocol::testing
