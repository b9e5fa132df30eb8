// Stands in for the desktop application (varko.exe) in tests and the demo.
// It records who started it and how (uid, working directory, arguments and
// environment) in $XDG_RUNTIME_DIR/desktop-<pid>.txt, then ends at once,
// unless it was given --stay or that directory holds a file "stay": then it
// runs until it is killed, the stay file goes away, or two minutes pass.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

extern char **environ;

int main(int argc, char **argv) {
  const char *records = std::getenv("XDG_RUNTIME_DIR");
  std::string stay_file = records != nullptr ? std::string(records) + "/stay" : std::string();
  if (records != nullptr) {
    std::ofstream out(std::string(records) + "/desktop-" + std::to_string(::getpid()) + ".txt");
    char cwd[4096] = {};
    out << "uid=" << ::getuid() << "\neuid=" << ::geteuid()
        << "\ncwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
    for (int i = 0; i < argc; ++i) out << "argv=" << argv[i] << "\n";
    for (char **entry = environ; *entry != nullptr; ++entry) out << "env=" << *entry << "\n";
  }
  bool forced = argc > 1 && std::string(argv[1]) == "--stay";
  if (!forced && (stay_file.empty() || ::access(stay_file.c_str(), F_OK) != 0)) return 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < end) {
    if (!forced && ::access(stay_file.c_str(), F_OK) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
