#include "installation/installer_result.h"

#include "common/not_available.h"

namespace installation {

common::Status write_installer_result(const std::string &, const std::string &) {
  return common::fail(common::kNotInThisBuild);
}

}  // namespace installation
