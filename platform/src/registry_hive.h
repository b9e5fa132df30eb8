#pragma once
// The file form of a registry hive: JSON listing every key with its values,
// the data as hexadecimal bytes. A user's hive is that user's file, so the
// reader takes nothing on trust. Internal to the layer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace platform::detail {

// A hive larger than this is refused as damaged rather than read.
inline constexpr std::size_t kMaxHiveSize = 16 << 20;

struct Value {
  std::string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

struct Key {
  std::string path;
  std::vector<Value> values;
};

struct Hive {
  std::vector<Key> keys;
};

// ERROR_BADDB for anything but a well-formed hive.
ErrorCode parse_hive(const std::string &text, Hive *out);
std::string format_hive(const Hive &hive);

}  // namespace platform::detail
