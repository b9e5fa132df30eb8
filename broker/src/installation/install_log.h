#pragma once
// The installation log: one file per operation and local day under
// %ProgramData%\Varko\logs, one line per call, readable by users and
// writable only by administrators, pruned after 14 days.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "installation/caller.h"

namespace installation::diagnostics {

// A UUID in its canonical lower-case hyphenated text.
using OperationId = std::string;

struct InstallLogRecord {
  std::string operation_id;
  std::string mode;
  std::string phase;
  std::chrono::nanoseconds elapsed{0};
  std::string result;
  std::string code;
  std::optional<CallerMode> caller_mode;
  std::optional<std::uint32_t> session;
  std::optional<std::string> target;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> rollback;
  std::optional<std::string> detail;
};

// The text when it is a UUID (canonical form), else a new random one.
OperationId operation_id(const std::optional<std::string> &text);

common::Status write_log_record(const InstallLogRecord &record);
common::Status create_log_directory(std::string_view path);
common::Status protect_log_file(std::string_view path);

std::string quote_log_value(std::string_view text);
std::string redact_log_detail(std::string_view text);

// The line without its timestamp and version items, as written after them.
std::string log_line_items(const InstallLogRecord &record);

// Log files older than the cutoff day (days since the epoch), by their name.
// Exposed for tests, which pass a day of their choosing.
void prune_log_directory(std::string_view directory, std::int64_t today_days);

}  // namespace installation::diagnostics
