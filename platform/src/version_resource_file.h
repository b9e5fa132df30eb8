#pragma once
// GetFileVersionInfoSize and GetFileVersionInfo on a program file that is
// already open (read with pread, every offset checked against the file's
// size), for the public calls of version_resource.h and for the fuzzer.
// Same results and last errors as those calls.

#include <cstdint>
#include <vector>

namespace platform::detail {

std::uint32_t version_info_size_of_file(int fd);
bool version_info_of_file(int fd, std::uint32_t size, std::vector<std::uint8_t> *block);

}  // namespace platform::detail
