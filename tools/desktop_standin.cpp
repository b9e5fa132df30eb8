// Stands in for the desktop application (varko.exe) in tests and the demo.
// It records who started it and how (uid, working directory, arguments and
// environment) in $XDG_RUNTIME_DIR/desktop-<pid>.txt, then ends at once,
// unless it was given --stay: then it runs until it is killed. The tests that
// start it that way have it killed when they end; should one fail to, it
// still goes after fifteen minutes, longer than any test may run. A number
// of milliseconds in $XDG_RUNTIME_DIR/stay-ms keeps it that much longer
// after its record, as a crowded machine may: what an installer started
// may still run when the installer has ended.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

extern char **environ;

int main(int argc, char **argv) {
  const char *records = std::getenv("XDG_RUNTIME_DIR");
  if (records != nullptr) {
    // Written under a hidden name and renamed, so that whoever waits for the
    // record never reads half of it.
    const std::string pid = std::to_string(::getpid());
    const std::string partial = std::string(records) + "/.desktop-" + pid + ".partial";
    {
      std::ofstream out(partial);
      char cwd[4096] = {};
      out << "uid=" << ::getuid() << "\neuid=" << ::geteuid()
          << "\ncwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
      for (int i = 0; i < argc; ++i) out << "argv=" << argv[i] << "\n";
      for (char **entry = environ; *entry != nullptr; ++entry) out << "env=" << *entry << "\n";
    }
    std::rename(partial.c_str(), (std::string(records) + "/desktop-" + pid + ".txt").c_str());
    long stay_ms = 0;
    if (std::ifstream(std::string(records) + "/stay-ms") >> stay_ms && stay_ms > 0 && stay_ms < 60'000)
      std::this_thread::sleep_for(std::chrono::milliseconds(stay_ms));
  }
  if (argc < 2 || std::string(argv[1]) != "--stay") return 0;
  std::this_thread::sleep_for(std::chrono::minutes(15));
  return 0;
}
