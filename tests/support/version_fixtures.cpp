/*
 * Builds program files by running outside tools through one helper, which turns a non-zero exit
 * into a test failure and a false result. A PE goes from script text to object to linked file; an
 * ELF is a copy of an existing program with a generated block added as a section. Intermediate
 * files are unlinked once the tools have run, whether or not they succeeded.
 */
#include "version_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "run_program.h"

namespace test_support {
namespace {

bool run(const std::string &program, const std::vector<std::string> &args) {
  ProgramRun result = run_program(program, args, {{"PATH", "/usr/bin:/bin"}});
  if (result.exit_code != 0) {
    ADD_FAILURE() << program << " failed: " << result.standard_error;
    return false;
  }
  return true;
}

}  // namespace

bool make_pe_program(const std::string &native_path, const std::string &resource_script) {
  std::string script = native_path + ".rc", object = native_path + ".o";
  // The unnamed stream is destroyed at the end of this statement, so the text is in the file
  // before windres reads it.
  std::ofstream(script) << resource_script;
  bool made = run("/usr/bin/x86_64-w64-mingw32-windres",
                  {"--preprocessor=/usr/bin/cpp", "-i", script, "-o", object}) &&
              run("/usr/bin/x86_64-w64-mingw32-ld", {"--entry=0", object, "-o", native_path});
  ::unlink(script.c_str());
  ::unlink(object.c_str());
  return made;
}

std::string version_script(const std::string &file_version, const std::string &key, const std::string &name,
                           const std::string &version) {
  std::string text = "1 VERSIONINFO\nFILEVERSION " + file_version + "\nPRODUCTVERSION " + file_version +
                     "\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n  BLOCK \"" + key + "\"\n  BEGIN\n";
  if (!name.empty()) text += "   VALUE \"ProductName\", \"" + name + "\"\n";
  if (!version.empty()) text += "   VALUE \"ProductVersion\", \"" + version + "\"\n";
  text += "  END\n END\nEND\n";
  return text;
}

std::vector<std::uint8_t> version_block(const std::string &file_version, const std::string &tables_json) {
  // Must be a writable array: mkstemp puts the name it chose over the X's.
  char name[] = "/tmp/varko-version-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return {};
  ::close(fd);
  // Stays empty when the generator fails, which make_elf_program takes as failure.
  std::vector<std::uint8_t> block;
  if (run("/usr/bin/python3",
          {source_directory() + "/cmake/make_version_info.py", name, file_version, tables_json})) {
    std::ifstream in(name, std::ios::binary);
    block.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ::unlink(name);
  return block;
}

bool make_elf_program_with_block(const std::string &native_path, const std::vector<std::uint8_t> &block,
                                 const std::string &source) {
  std::string block_path = native_path + ".version";
  std::ofstream(block_path, std::ios::binary)
      .write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(block.size()));
  // objcopy reads `source` and writes the result to `native_path`, so the source program itself
  // stays unchanged.
  bool made = run("/usr/bin/objcopy", {"--add-section", ".varko.version=" + block_path, source, native_path});
  ::unlink(block_path.c_str());
  return made;
}

bool make_elf_program(const std::string &native_path, const std::string &file_version,
                      const std::string &tables_json, const std::string &source) {
  auto block = version_block(file_version, tables_json);
  // An empty block stops here, before objcopy is run.
  return !block.empty() && make_elf_program_with_block(native_path, block, source);
}

}  // namespace test_support
