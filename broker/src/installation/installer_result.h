#pragma once
// The result file through which an elevated installer mode tells the
// installer package why it failed.

#include <string>

#include "common/result.h"

namespace installation {

// Classifies the failure and writes installer-result.ini beside the running
// program when the process is elevated; writes nothing otherwise.
common::Status write_installer_result(const std::string &option, const std::string &error);

}  // namespace installation
