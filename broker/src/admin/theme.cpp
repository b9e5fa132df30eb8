#include "admin/theme.h"

namespace admin {

// This build's platform layer keeps no per-user registry hive yet, so the
// setting always reads as missing, which means light (`--theme dark` still
// chooses the dark palette).
bool system_prefers_dark_theme() {
  const unsigned light = 1;
  return light == 0;
}

}  // namespace admin
