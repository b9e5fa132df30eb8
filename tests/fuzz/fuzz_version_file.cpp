// Program files as the version calls read them from disk: located and read
// with pread, every offset checked against the file's size. The input is
// the whole file (in memory, through a descriptor); what the file path
// finds must be exactly what the in-memory reader finds in the same bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../../platform/src/version_resource_file.h"
#include "installation/program_version.h"
#include "platform/version_resource.h"

namespace {

bool write_all(int fd, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const int fd = ::memfd_create("program", MFD_CLOEXEC);
  if (fd < 0 || !write_all(fd, data, size)) __builtin_trap();
  const std::uint32_t info_size = platform::detail::version_info_size_of_file(fd);
  std::vector<std::uint8_t> from_file;
  const bool read = info_size != 0 && platform::detail::version_info_of_file(fd, info_size, &from_file);
  ::close(fd);

  std::vector<std::uint8_t> from_memory;
  const bool located =
      platform::version_info_from_image(std::span<const std::uint8_t>(data, size), &from_memory);
  // The memory reader refuses what no caller accepts; the size call reports it.
  if (info_size > platform::kMaxVersionInfoSize) {
    if (located || read) __builtin_trap();
  } else if ((info_size != 0) != located || (located && info_size != from_memory.size())) {
    __builtin_trap();
  }
  if (!read) return 0;
  if (from_file != from_memory || from_file.size() > platform::kMaxVersionInfoSize) __builtin_trap();
  const std::uint8_t *value = nullptr;
  std::uint32_t length = 0;
  if (platform::ver_query_value(from_file, "\\", &value, &length) &&
      (value < from_file.data() || value + length > from_file.data() + from_file.size()))
    __builtin_trap();
  for (const char *key : {"040904b0", "040904e4", "000004b0"}) {
    for (const char *name : {"ProductName", "ProductVersion"}) {
      auto text = installation::files::query_version_string(
          from_file, std::string("\\StringFileInfo\\") + key + "\\" + name);
      if (text) (void)installation::ProgramVersion::parse(*text);
    }
  }
  return 0;
}
