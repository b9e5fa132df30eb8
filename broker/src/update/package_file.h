#pragma once
// Checking an update package as the file it is: its signature over what
// the open handle reads, in pieces of a fixed size so that a package of
// 256 MiB never sits in memory whole, and its version from the same handle.
// Whoever holds the handle runs, or keeps, exactly the file that passed.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "platform/paths.h"

namespace update {

// What one read of the package asks for at most.
inline constexpr std::size_t kPackageReadPiece = 64 * 1024;

// The texts of the two ways reading the package can fail.
struct PackageReadTexts {
  const char *read_failed;
  // More than kMaxPackageSize bytes.
  const char *too_large;
};

// Reads the package from its start through the handle, checks its
// signature against `signature` and its version (the texts of
// package_signature.h and package_version.h).
common::Status verify_package_file(const platform::FileHandle &package, std::string_view signature,
                                   const PackageReadTexts &texts);

}  // namespace update
