#pragma once
// The result file through which an elevated installer mode tells the
// installer package why it failed, and the UTF-16 text form that it and the
// candidates file share.

#include <string>
#include <string_view>

#include "common/result.h"

namespace installation {

// UTF-16LE after a byte-order mark; what is not valid UTF-8 becomes U+FFFD.
std::string utf16le_with_bom(std::string_view text);

// The text of installer-result.ini for a failure of `option`.
std::string installer_result_text(std::string_view option, std::string_view error);

// The directory of the running program as a Windows path.
common::Result<std::string> running_program_directory(const char *no_parent_text);

// Classifies the failure and writes installer-result.ini beside the running
// program when the process is elevated; writes nothing otherwise.
common::Status write_installer_result(const std::string &option, const std::string &error);

}  // namespace installation
