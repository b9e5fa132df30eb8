#pragma once
// Program files with version information, made at test time: Windows
// programs linked by the MinGW binutils from a resource script, and ELF
// programs that carry a version block in their .varko.version section.

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// Writes a PE program to `native_path` whose resources are the given
// resource-script text (windres, then ld). False with a test failure on error.
bool make_pe_program(const std::string &native_path, const std::string &resource_script);

// A resource script with a VERSIONINFO of the numeric version "a,b,c,d" and
// one string table `key` holding ProductName and ProductVersion (an empty
// name or version leaves that value out).
std::string version_script(const std::string &file_version, const std::string &key, const std::string &name,
                           const std::string &version);

// Writes an ELF program (a copy of `source`, /bin/true unless told) to
// `native_path` with the version block that the build's generator makes
// from the numeric version "a.b.c.d" and the tables given as JSON.
bool make_elf_program(const std::string &native_path, const std::string &file_version,
                      const std::string &tables_json, const std::string &source = "/bin/true");

// The generator's version block itself, and an ELF program carrying a given
// block, for blocks that a test alters first.
std::vector<std::uint8_t> version_block(const std::string &file_version, const std::string &tables_json);
// `source` is the program copied (by default /bin/true).
bool make_elf_program_with_block(const std::string &native_path, const std::vector<std::uint8_t> &block,
                                 const std::string &source = "/bin/true");

}  // namespace test_support
