// A stand-in for the update installer in tests and the demo. It appends its
// working directory and arguments to <system root>/fake-installer.log, one
// line each run (fields separated by tabs), and ends with the exit code
// written in <system root>/fake-installer.exit (0 when there is none).
// With the lines "copy", <from> and <to> in <system root>/fake-installer.copy
// (paths may hold blanks) it first
// puts a copy of that file in the other's place (beside it, then renamed
// over it), as a real installer replaces a program that may be running.
// When <system root>/fake-installer.hold is a FIFO that a test reads, it
// writes its process id there and runs until the test closes its end.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "hold_point.h"

int main(int argc, char **argv) {
  const char *root = std::getenv("VARKO_SYSTEM_ROOT");
  if (root == nullptr) return 90;
  const std::filesystem::path base(root);
  {
    std::ofstream log(base / "fake-installer.log", std::ios::app);
    log << std::filesystem::current_path().string();
    for (int i = 1; i < argc; ++i) log << '\t' << argv[i];
    log << '\n';
  }
  std::ifstream copy(base / "fake-installer.copy");
  std::string word, from, to;
  if (std::getline(copy, word) && std::getline(copy, from) && std::getline(copy, to) && word == "copy") {
    std::error_code error;
    const std::string fresh = to + ".new";
    std::filesystem::copy_file(from, fresh, std::filesystem::copy_options::overwrite_existing, error);
    if (!error) std::filesystem::rename(fresh, to, error);
    if (error) return 91;
  }
  if (!tools::hold_while_read((base / "fake-installer.hold").native())) return 92;
  int code = 0;
  std::ifstream exit_file(base / "fake-installer.exit");
  exit_file >> code;
  return code;
}
