#pragma once
// The first-start marker of the service data directory: it records that
// this machine's service has created its credential database once, so a
// database that later goes missing is refused instead of silently being
// replaced by an empty one.

#include <string>
#include <string_view>

#include "common/result.h"

namespace service {

inline constexpr std::string_view kMarkerName = "initialized.v1";
inline constexpr std::string_view kDatabaseName = "credentials.v1.db";

struct DataFiles {
  std::string marker;    // Windows path
  std::string database;  // Windows path
};

DataFiles data_files(std::string_view data_directory);

// Refuses a marker without its database; tells whether the marker exists.
common::Result<bool> check_marker(const DataFiles &files);

// Creates the marker ("1" and a line feed) as a new file, flushed to disk.
common::Status write_marker(const DataFiles &files);

}  // namespace service
