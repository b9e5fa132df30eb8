// The service manager's record texts: the status file comes from the
// service's own account, so none of them may crash the manager, and what
// parses writes back to a text that parses to the same thing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../../platform/src/scm_records.h"

namespace detail = platform::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  if (auto config = detail::parse_config(text)) {
    auto again = detail::parse_config(detail::format_config(*config));
    if (!again || again->config != config->config || again->uid != config->uid || again->gid != config->gid) {
      std::abort();
    }
  }
  if (auto status = detail::parse_status(text)) {
    auto again = detail::parse_status(detail::format_status(*status));
    if (!again || again->pid != status->pid || again->status != status->status) std::abort();
  }
  if (auto launch = detail::parse_launch(text)) {
    auto again = detail::parse_launch(detail::format_launch(*launch));
    if (!again || again->pid != launch->pid || again->start_time != launch->start_time) std::abort();
  }
  return 0;
}
