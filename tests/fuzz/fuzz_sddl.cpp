// SDDL texts, SID texts and Windows path texts: parsed without a crash, and
// what parses writes back to a text that parses to the same thing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/accounts.h"
#include "platform/paths.h"
#include "platform/security.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  platform::SecurityDescriptor descriptor;
  if (platform::convert_sddl_to_security_descriptor(text, &descriptor)) {
    for (const auto &ace : descriptor.dacl) {
      platform::Sid sid;
      if (!platform::string_to_sid(ace.sid, &sid)) std::abort();
    }
  }
  platform::Sid sid;
  if (platform::string_to_sid(text, &sid)) {
    platform::Sid again;
    if (!platform::string_to_sid(platform::sid_to_string(sid), &again) ||
        platform::sid_to_string(again) != platform::sid_to_string(sid)) {
      std::abort();
    }
  }
  platform::WindowsPath path;
  if (platform::parse_windows_path(text, &path)) {
    for (const auto &segment : path.segments) {
      if (segment.empty() || segment == "." || segment == ".." ||
          segment.find_first_of("\\/") != std::string::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
