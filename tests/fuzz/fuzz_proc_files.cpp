// Another process's /proc files, which the caller of the service or of an
// installer mode writes much of itself: its name (unescaped in stat, escaped
// in status) and its whole environment. The input is read as each file, and
// is put as the process name into a stat and a status text the kernel
// could have written, whose start time and ids must still come out right.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../../platform/src/proc_text.h"

namespace {

const std::vector<std::string> kNames = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                                         "LANG",    "LC_ALL",          "LANGUAGE"};

// The kernel shows a name in status with line feeds and backslashes escaped.
std::string escaped(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

void check_as_name(std::string_view name) {
  using namespace platform::detail;
  const std::string stat = "4242 (" + std::string(name) +
                           ") S 1 4242 4242 0 -1 4194560 107 0 0 0 0 0 0 0 20 0 1 0 987654321 5431296 192 "
                           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  auto start = stat_start_time(stat);
  if (!start || *start != 987654321) __builtin_trap();
  const std::string status = "Name:\t" + escaped(name) +
                             "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nPid:\t4242\nPPid:\t1\n"
                             "Uid:\t1000\t1001\t1002\t1003\nGid:\t100\t101\t102\t103\nGroups:\t27 100 \n";
  auto ids = status_ids(status);
  if (!ids || ids->real_uid != 1000 || ids->effective_uid != 1001 || ids->saved_uid != 1002 ||
      ids->effective_gid != 101 || ids->groups != std::vector<std::uint32_t>{27, 100})
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace platform::detail;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  (void)stat_start_time(text);
  (void)status_ids(text);
  for (const std::string &entry : environment_entries(text, kNames)) {
    if (entry.find('\0') != std::string::npos || text.find(entry) == std::string_view::npos) __builtin_trap();
    bool named = false;
    for (const std::string &name : kNames) named = named || entry.starts_with(name + "=");
    if (!named) __builtin_trap();
  }
  check_as_name(text);
  return 0;
}
