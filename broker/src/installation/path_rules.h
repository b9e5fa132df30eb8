#pragma once
// Where the installer may put a desktop installation, and how install paths
// are compared. Paths are Windows path texts.

#include <string>
#include <string_view>

#include "common/result.h"

namespace installation {

// %ProgramFiles%\Varko: the directory of the installed varko-broker.exe.
common::Result<std::string> service_directory();

}  // namespace installation

namespace installation::files {

// A plain, absolute directory of at most 220 bytes on a local fixed disk,
// free of names Windows treats specially, outside the system's own and the
// service's protected locations. Existence is not checked.
common::Status validate_install_directory(std::string_view path);

// The same path text: "/" read as "\", trailing "\" ignored, ASCII letters
// compared without case.
bool same_path(std::string_view a, std::string_view b);

// The path is the prefix or lies below it (Unicode lower case).
bool path_starts_with(std::string_view path, std::string_view prefix);

bool contains_colon(std::string_view text);

// Creates the directory with the installer's protected access control, or
// accepts an existing one; either way it must then pass the protection check.
common::Status create_protected_directory(std::string_view path);

}  // namespace installation::files
