/*
 * Converts a hive between its in-memory form and JSON text, with value data written as hex digits.
 * Parsing checks the shape of each entry before reading it and rejects the whole text on the first
 * mismatch.
 */
#include "registry_hive.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/registry.h"

namespace platform::detail {
namespace {

std::string to_hex(const std::vector<std::uint8_t> &data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : data) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

// Accepts only what to_hex writes: pairs of lowercase digits. "a5" gives 10 << 4 | 5 = 165; "A5"
// or an odd length is refused.
std::optional<std::vector<std::uint8_t>> from_hex(const std::string &text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> data;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    data.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return data;
}

}  // namespace

// The output is assigned only at the end, so a failed parse leaves it unchanged.
ErrorCode parse_hive(const std::string &text, Hive *out) {
  // With exceptions turned off, malformed text comes back as a discarded value.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array())
    return ERROR_BADDB;
  Hive hive;
  for (const auto &k : doc["keys"]) {
    if (!k.is_object() || !k.contains("path") || !k["path"].is_string() || !k.contains("values") ||
        !k["values"].is_array())
      return ERROR_BADDB;
    Key key{k["path"].get<std::string>(), {}};
    for (const auto &v : k["values"]) {
      if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("type") ||
          !v["type"].is_number_unsigned() || !v.contains("data") || !v["data"].is_string())
        return ERROR_BADDB;
      auto data = from_hex(v["data"].get<std::string>());
      // The type is compared as 64 bits first, because reading 4294967296 straight into 32 bits
      // would give 0.
      if (!data || v["type"].get<std::uint64_t>() > UINT32_MAX) return ERROR_BADDB;
      key.values.push_back({v["name"].get<std::string>(), v["type"].get<std::uint32_t>(), std::move(*data)});
    }
    hive.keys.push_back(std::move(key));
  }
  *out = std::move(hive);
  return 0;
}

std::string format_hive(const Hive &hive) {
  nlohmann::json keys = nlohmann::json::array();
  for (const Key &key : hive.keys) {
    nlohmann::json values = nlohmann::json::array();
    for (const Value &value : key.values)
      values.push_back({{"name", value.name}, {"type", value.type}, {"data", to_hex(value.data)}});
    keys.push_back({{"path", key.path}, {"values", values}});
  }
  // Invalid UTF-8 in a name or path is written as the replacement character; by default dump would
  // throw.
  return nlohmann::json{{"keys", keys}}.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace platform::detail
