/*
 * Appends one line per installer event to a protected log file. write_log_record drives it: it
 * checks the operation id, creates or verifies the directories, prunes old files, prepares the
 * day's file and then writes the line that log_line_items builds. What already exists is verified
 * before its permissions are set again, and verified once more afterwards. File names carry the
 * date and the operation id, and pruning goes by that date rather than by file times, so the
 * writer of the names and log_file_day must agree on the layout.
 */
#include "installation/install_log.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "common/unicode_text.h"
#include "common/uuid.h"
#include "installation/program_version.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/security.h"
#include "service/paths.h"
#include "windows/protected_paths.h"

namespace installation::diagnostics {
namespace {

// "P" keeps the parent's entries from being inherited, and "OICI" passes these on to what is
// created inside. Users get read and execute, the latter so that they can enter the directory.
constexpr std::string_view kLogSddl = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)";
// A log file is data: its owner writes it, everyone reads it, and the
// execute right that lets users into the directory has no place on it.
constexpr std::string_view kLogFileSddl = "O:BAG:BAD:P(A;;FRFW;;;SY)(A;;FR;;;BA)(A;;FR;;;BU)";
// The cutoff day itself is kept: with today at day 20000 the cutoff is 19986, so a file of day
// 19986 stays and one of 19985 goes.
constexpr std::int64_t kKeepDays = 14;

// Users may read the log by design, so the check forbids only what changes
// it; the strict check (which forbids reading) would fail every write.
common::Status verify_log_path(std::string_view path) {
  return windows::verify_protected_path(path, "", false);
}

struct LocalNow {
  std::tm tm{};
  long offset_seconds = 0;
  int milliseconds = 0;
};

LocalNow local_now() {
  // Seconds and milliseconds come from one reading of the clock, so they cannot belong to
  // different seconds.
  auto now = std::chrono::system_clock::now();
  auto since = now.time_since_epoch();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  LocalNow out;
  out.milliseconds =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
  // If the local time cannot be had or its offset is beyond 26 hours, the fields are filled again
  // in UTC with offset 0, so that time and offset still describe the same moment.
  if (localtime_r(&seconds, &out.tm) != nullptr && out.tm.tm_gmtoff >= -26 * 3600 &&
      out.tm.tm_gmtoff <= 26 * 3600) {
    out.offset_seconds = out.tm.tm_gmtoff;
  } else {
    gmtime_r(&seconds, &out.tm);
    out.offset_seconds = 0;
  }
  return out;
}

std::string format_date(const std::tm &tm) {
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0. The fixed ten characters matter: log_file_day
  // finds the date in a file name by position.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return text;
}

std::string format_timestamp(const LocalNow &now) {
  // The sign is printed separately, because dividing a negative offset would put a minus into the
  // minutes as well. An offset of -12600 seconds becomes 12600 and prints as "-03:30".
  long offset = now.offset_seconds < 0 ? -now.offset_seconds : now.offset_seconds;
  char text[64];
  std::snprintf(text, sizeof text, "T%02d:%02d:%02d.%03d%c%02ld:%02ld", now.tm.tm_hour, now.tm.tm_min,
                now.tm.tm_sec, now.milliseconds, now.offset_seconds < 0 ? '-' : '+', offset / 3600,
                (offset % 3600) / 60);
  return format_date(now.tm) + text;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts a leap day last in its
  // year. For 1970-01-01 that gives year 1969, era 4, year 369 of the era, day 306 of the year and
  // day 135080 of the era; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division rounds towards zero, so a negative year is shifted first: January of year 0 becomes
  // year -1, which belongs to era -1 as its year 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> parse_date(std::string_view text) {
  // The length is tested first, which keeps the positions used here and in `number` within the
  // text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  // The month must be known to be 1 to 12 before it is used as an index into kDays.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  // kDays holds 29 for February and only a common year lowers it, so 2024-02-29 passes and
  // 2023-02-29 is refused.
  unsigned limit = (*m == 2 && !leap) ? 28 : kDays[*m - 1];
  if (*d > limit) return std::nullopt;
  return days_from_civil(*y, *m, *d);
}

std::optional<std::int64_t> log_file_day(std::string_view name) {
  // The prefix and the date take 10 characters each, the hyphen stands at 20 and the id begins at
  // 21. With ".log" that makes at least 25, a bound that must be tested first: name[20] and the
  // subtraction that gives the id's length rely on it.
  if (!common::text::is_valid_utf8(name) || name.size() < 25 || name.rfind("installer-", 0) != 0 ||
      name[20] != '-')
    return std::nullopt;
  if (name.substr(name.size() - 4) != ".log") return std::nullopt;
  // Requiring a UUID as well keeps pruning away from files that merely resemble a log name.
  if (!common::is_uuid(name.substr(21, name.size() - 4 - 21))) return std::nullopt;
  return parse_date(name.substr(10, 10));
}

common::Result<std::string> log_directory() {
  auto data = service::known_folder_path(service::KnownFolderId::ProgramData);
  if (!data) return data;
  std::string directory = service::join_path(service::join_path(*data, "Varko"), "logs");
  auto parent = service::windows_parent(directory);
  if (!parent) return common::fail("安装日志目录无效");
  // The parent goes first, since the log directory is made inside it, and it passes the same
  // checks: whoever controls the parent could swap the directory below.
  VARKO_TRY(create_log_directory(*parent));
  VARKO_TRY(create_log_directory(directory));
  return directory;
}

common::Status prepare_log_file(const std::string &path) {
  // Later records of the same operation and day find the file here. It is verified before it is
  // protected, since setting the permissions first would hide that someone else had prepared it.
  if (platform::path_exists(path)) {
    VARKO_TRY(verify_log_path(path));
  } else {
    platform::FileHandle file;
    // Starts with a narrow mode; protect_log_file below opens it to readers.
    if (!platform::create_new_file(path, 0640, &file)) return common::fail("无法创建安装日志");
  }
  VARKO_TRY(protect_log_file(path));
  return verify_log_path(path);
}

}  // namespace

// Text that is not a UUID is not reported: the operation simply gets a random id, as it does
// without text.
OperationId operation_id(const std::optional<std::string> &text) {
  if (text) {
    if (auto parsed = common::Uuid::parse(*text)) return parsed->to_string();
  }
  return common::Uuid::random_v4().to_string();
}

std::string quote_log_value(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n' || c == '\t' || c == '\r') {
      // A line break in a value would split the record, so it becomes a space; "\r\n" gives two.
      // Backslashes and quotes are escaped, so C:\a "b" is written as "C:\\a \"b\"".
      out += ' ';
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

std::string redact_sids(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 4) == "S-1-") {
      std::size_t end = i + 4;
      // Digits, hyphens and a further "S" all belong to the run, so "S-1-5-18S-1-5-19" becomes a
      // single "<sid>".
      while (end < text.size() &&
             ((text[end] >= '0' && text[end] <= '9') || text[end] == '-' || text[end] == 'S'))
        ++end;
      out += "<sid>";
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The end of a URL's authority: the first white space, "/", "?" or "#".
std::size_t authority_end(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size()) {
    char c = text[i];
    if (c == '/' || c == '?' || c == '#') return i;
    std::size_t next = i;
    // Goes by code points, so that white space outside ASCII ends the authority too. A byte that
    // does not decode is stepped over singly, which keeps the loop moving.
    auto code_point = common::text::next_code_point(text, next);
    if (code_point && common::text::is_white_space(*code_point)) return i;
    i = code_point ? next : i + 1;
  }
  return i;
}

std::string redact_user_information(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t scheme = text.find("://", i);
    if (scheme == std::string_view::npos) break;
    std::size_t start = scheme + 3;
    std::size_t end = authority_end(text, start);
    std::size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(i, start - i));
    if (at == std::string_view::npos) {
      out.append(text.substr(start, end - start));
      // Both branches move i beyond the "://" just found, so the same one is not found again.
      i = end;
    } else {
      out += "<redacted>";
      i = start + at;  // continues at the "@"
    }
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string redact_log_detail(std::string_view text) { return redact_user_information(redact_sids(text)); }

std::string log_line_items(const InstallLogRecord &record) {
  // These items are present in every line; the optional ones follow in fixed order and only when
  // set. Elapsed time is cut to whole milliseconds, so 1999999 ns is written as 1.
  std::string line =
      "operation_id=" + record.operation_id + " mode=" + quote_log_value(record.mode) +
      " phase=" + quote_log_value(record.phase) + " elapsed_ms=" +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(record.elapsed).count()) +
      " result=" + quote_log_value(record.result) + " code=" + quote_log_value(record.code);
  if (record.caller_mode) line += " caller_mode=" + std::string(caller_mode_text(*record.caller_mode));
  if (record.session) line += " session=" + std::to_string(*record.session);
  if (record.target) line += " target=" + quote_log_value(*record.target);
  if (record.exit_code) line += " exit_code=" + std::to_string(*record.exit_code);
  if (record.rollback) line += " rollback=" + quote_log_value(*record.rollback);
  if (record.detail) {
    // For a bad signature the caller's detail is replaced by a fixed text. Other details are
    // redacted first and then quoted.
    std::string detail = record.code == "signature_invalid" ? "signature verification failed"
                                                            : redact_log_detail(*record.detail);
    line += " detail=" + quote_log_value(detail);
  }
  return line;
}

void prune_log_directory(std::string_view directory, std::int64_t today_days) {
  platform::FileHandle handle;
  std::vector<std::string> names;
  // Pruning reports nothing to its caller, so a directory that cannot be read does not keep the
  // new record from being written.
  if (!platform::open_path(directory, &handle) || !platform::list_directory(handle, &names)) return;
  const std::int64_t cutoff = today_days - kKeepDays;
  for (const std::string &name : names) {
    auto day = log_file_day(name);
    if (!day || *day >= cutoff) continue;
    std::string path = service::join_path(directory, name);
    // An old file that fails verification is skipped and stays.
    if (!verify_log_path(path)) continue;
    // One failed deletion ends the run; the files that remain are considered again at the next
    // record.
    if (!platform::delete_file(path)) return;
  }
}

common::Status create_log_directory(std::string_view path) {
  platform::SecurityDescriptor descriptor;
  if (!platform::convert_sddl_to_security_descriptor(kLogSddl, &descriptor))
    return common::fail("无法创建安装日志目录");
  if (platform::create_directory_with_security(path, descriptor)) {
    VARKO_TRY(protect_log_file(path));
    return verify_log_path(path);
  }
  // The error is read straight after the failed creation, before another call can change it. Only
  // "already exists" leads on to the checks below.
  if (platform::get_last_error() != platform::ERROR_ALREADY_EXISTS)
    return common::fail("无法创建安装日志目录");
  // A directory someone else prepared is never taken over by re-protecting it.
  VARKO_TRY(verify_log_path(path));
  VARKO_TRY(protect_log_file(path));
  return verify_log_path(path);
}

// Serves directories as well as files. The type is read from the opened handle and the descriptor
// is set through that same handle, so the choice fits the object that gets it.
common::Status protect_log_file(std::string_view path) {
  platform::SecurityDescriptor descriptor;
  platform::FileHandle handle;
  platform::FileInformation info;
  if (!platform::open_path(path, &handle) || !platform::get_file_information(handle, &info) ||
      !platform::convert_sddl_to_security_descriptor(info.regular ? kLogFileSddl : kLogSddl, &descriptor) ||
      !platform::set_file_security(handle, descriptor))
    return common::fail("无法保护安装日志权限");
  return common::ok();
}

common::Status write_log_record(const InstallLogRecord &record) {
  // The id becomes part of the file name, so text that does not parse as a UUID is refused. The
  // canonical form puts records of one operation in the same file however the caller spelled its
  // id.
  auto id = common::Uuid::parse(record.operation_id);
  if (!id) return common::fail("安装日志操作 ID 无效");
  InstallLogRecord canonical = record;
  canonical.operation_id = id->to_string();
  auto directory = log_directory();
  if (!directory) return std::move(directory).take_error();
  // This one reading serves the pruning, the file name and the timestamp, so a record written
  // around midnight cannot carry a date other than its file's.
  LocalNow now = local_now();
  prune_log_directory(*directory,
                      days_from_civil(now.tm.tm_year + 1900, static_cast<unsigned>(now.tm.tm_mon + 1),
                                      static_cast<unsigned>(now.tm.tm_mday)));
  std::string path = service::join_path(
      *directory, "installer-" + format_date(now.tm) + "-" + canonical.operation_id + ".log");
  // Must come before the opening below, so that nothing is appended to a file that failed
  // verification.
  VARKO_TRY(prepare_log_file(path));
  platform::FileHandle file;
  if (!platform::open_append_file(path, &file)) return common::fail("无法打开安装日志");
  // The whole line is put together first and handed over in one write, rather than item by item.
  std::string line = "timestamp=" + quote_log_value(format_timestamp(now)) +
                     " version=" + quote_log_value(kBuiltInVersion) + " " + log_line_items(canonical) + "\n";
  if (!platform::write_file(file, line.data(), line.size())) return common::fail("无法写入安装日志");
  return common::ok();
}

}  // namespace installation::diagnostics
