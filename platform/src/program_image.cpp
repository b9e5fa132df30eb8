/*
 * Runs an already opened program image as a child process, in a directory given as a platform
 * path, and waits for it.
 */
#include "platform/program_image.h"

#include "platform/errors.h"
#include "platform/root.h"
#include "tool_run.h"

namespace platform {

Win32Result<std::uint32_t> run_program_image(const FileHandle &image, std::string_view program_name,
                                             const std::vector<std::string> &arguments,
                                             std::string_view working_directory) {
  std::string directory;
  if (!to_native_path(working_directory, &directory)) return win32_error(get_last_error());
  // The program name goes first, as argv[0], ahead of the caller's arguments.
  std::vector<std::string> args{std::string(program_name)};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // Built from scratch: nothing is copied here from the caller's own environment.
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                               "VARKO_SYSTEM_ROOT=" + system_root()};
  return detail::run_tool_and_wait(detail::ToolImage{{}, image.native()}, std::move(args), directory,
                                   std::move(env));
}

}  // namespace platform
