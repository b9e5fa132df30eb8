// Program images (ELF, PE) and version blocks from anyone's files: located,
// walked and queried within their bounds, and every version text parsed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "installation/program_version.h"
#include "platform/version_resource.h"

namespace {

// A lookup that finds nothing is fine here; one that succeeds must return a range lying wholly
// inside the block, whatever bytes the block holds.
void query(const std::vector<std::uint8_t> &block) {
  const std::uint8_t *data = nullptr;
  std::uint32_t length = 0;
  if (platform::ver_query_value(block, "\\", &data, &length)) {
    if (data < block.data() || data + length > block.data() + block.size()) std::abort();
  }
  for (std::string_view key : {"040904b0", "040904e4", "000004b0"}) {
    for (std::string_view name : {"ProductName", "ProductVersion"}) {
      std::string path = "\\StringFileInfo\\" + std::string(key) + "\\" + std::string(name);
      // For strings the length counts two-byte units, unlike the root value's byte count above.
      // The 2ull widens the product: a length of 0x80000000 doubled in 32 bits would wrap to 0 and
      // pass the check.
      if (platform::ver_query_value(block, path, &data, &length) &&
          (data < block.data() || data + 2ull * length > block.data() + block.size()))
        std::abort();
      auto text = installation::files::query_version_string(block, path);
      if (text) (void)installation::ProgramVersion::parse(*text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  std::vector<std::uint8_t> block;
  if (platform::version_info_from_image(bytes, &block)) {
    if (block.size() > platform::kMaxVersionInfoSize) std::abort();
    query(block);
  }
  // The raw input also serves as a block itself, so the walker meets malformed blocks without the
  // fuzzer first having to build an image around them.
  query(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  (void)installation::ProgramVersion::parse(std::string_view(reinterpret_cast<const char *>(data), size));
  return 0;
}
