#pragma once
// Program versions: the built-in version of this system, the parse and
// order of version texts, and the product name and version that a program
// file's version resource carries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/paths.h"

namespace installation {

inline constexpr std::string_view kBuiltInVersion = "2.1.0";

struct ProgramVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // empty, or "beta." and a number
  std::string build_metadata;  // always empty after a parse

  // "程序版本格式无效" for anything but a.b.c, a.b.c.0 or a.b.c-beta.N.
  static common::Result<ProgramVersion> parse(std::string_view text);
  // Whether a.b.c of the text equal the file version's first three parts
  // and its fourth is 0; the pre-release is not compared.
  static common::Result<bool> matches_file_version(std::string_view text, std::uint16_t a, std::uint16_t b,
                                                   std::uint16_t c, std::uint16_t d);
  // Whether the candidate is a release (no pre-release) above the current.
  static common::Result<bool> is_release_upgrade(std::string_view current, std::string_view candidate);

  friend bool operator==(const ProgramVersion &, const ProgramVersion &) = default;
};

// Semantic Versioning precedence: negative, zero or positive.
int compare(const ProgramVersion &a, const ProgramVersion &b);

}  // namespace installation

namespace installation::files {

struct ProgramInfo {
  std::string product_name;
  std::string product_version;  // as written in the file
};

// Reads a program's version resource and checks its product version against
// its numeric file version.
common::Result<ProgramInfo> read_program_version(std::string_view path);

// The version block of a program already open for reading, with the texts
// of read_program_version, and the same check on a loaded block.
common::Result<std::vector<std::uint8_t>> load_version_block(const platform::FileHandle &program);
common::Result<ProgramInfo> program_info(const std::vector<std::uint8_t> &block);

// One string of a loaded version block; "程序版本信息缺失" when absent or empty.
common::Result<std::string> query_version_string(const std::vector<std::uint8_t> &block,
                                                 std::string_view sub_block);

}  // namespace installation::files
