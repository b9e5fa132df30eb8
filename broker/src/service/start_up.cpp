/*
 * Locates the marker and the database in the data directory, checks that the two agree, and writes
 * the marker durably.
 */
#include "service/start_up.h"

#include "platform/files.h"
#include "service/paths.h"

namespace service {

DataFiles data_files(std::string_view data_directory) {
  return {join_path(data_directory, kMarkerName), join_path(data_directory, kDatabaseName)};
}

common::Result<bool> check_marker(const DataFiles &files) {
  const bool marker = platform::path_exists(files.marker);
  // A database without a marker is no error: it gives false, just as an empty directory does.
  if (marker && !platform::path_exists(files.database)) {
    return common::fail("托管凭据数据库缺失，拒绝创建空库或回退旧凭据");
  }
  return marker;
}

common::Status write_marker(const DataFiles &files) {
  platform::FileHandle file;
  static constexpr char kContent[] = {'1', '\n'};
  if (!platform::create_new_file(files.marker, 0600, &file) ||
      !platform::write_file(file, kContent, sizeof kContent)) {
    return common::fail("无法记录服务初始化状态");
  }
  // Success is reported only after the flush.
  if (!platform::flush_file_buffers(file)) return common::fail("无法提交服务初始化状态");
  return common::ok();
}

}  // namespace service
