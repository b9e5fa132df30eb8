#include "admin/manage.h"

#include "common/not_available.h"

namespace admin {

common::Result<bool> parse_theme(std::string_view word) {
  if (word == "dark") return true;
  if (word == "light") return false;
  return common::fail("确认窗口主题无效");
}

common::Status run_manage(const std::string &, bool) { return common::fail(common::kNotInThisBuild); }

common::Status run_manage_default_theme(const std::string &) { return common::fail(common::kNotInThisBuild); }

}  // namespace admin
