#pragma once
// Runs a program to its end and collects what it printed and how it ended.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/limits.h"

namespace test_support {

struct ProgramRun {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string standard_output;
  std::string standard_error;
};

// `environment` replaces the child's environment entirely (empty: none).
// The child is killed when it outlives `limit`.
ProgramRun run_program(const std::string &path, const std::vector<std::string> &args,
                       const std::map<std::string, std::string> &environment = {},
                       std::chrono::milliseconds limit = kProgramLimit);

// Waits at most `limit` for the child `pid` to end and reaps it: its wait
// status, or nothing when it had to be killed at the limit (or is no child
// of this process).
std::optional<int> wait_for_child(pid_t pid, std::chrono::milliseconds limit = kProgramLimit);

// The built varko-broker of this build tree, and a program of its tools/.
std::string broker_binary();
std::string tool_binary(const std::string &name);

// A copy of a program of tools/ that every account can run, for a test that
// runs it as the desktop user or a service account: the checkout may sit in
// a directory only its owner can enter (a home directory is 0700). Made once
// per test program in a root-owned 0755 directory under /run, removed when
// the program ends; without root, the program in the build tree itself.
std::string reachable_tool(const std::string &name);

// The source tree this build was made from (VARKO_SOURCE_DIR, else the one
// the build tree's cache names).
std::string source_directory();

}  // namespace test_support
