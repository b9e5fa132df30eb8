// Prints the product name and version that a program's version resource
// carries, as the installer and the update check read them:
//
//   program_version 'C:\Program Files\Varko\varko-broker.exe'
//
// The path is a Windows path under the system root (VARKO_SYSTEM_ROOT).

#include "installation/program_version.h"

#include <iostream>
#include <string>

#include "platform/root.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: program_version <windows path>\n";
    return 2;
  }
  std::string error;
  if (!platform::initialize_layer(&error)) {
    std::cerr << error << "\n";
    return 1;
  }
  auto info = installation::files::read_program_version(argv[1]);
  if (!info) {
    std::cerr << info.error() << "\n";
    return 1;
  }
  std::cout << info->product_name << " " << info->product_version << "\n";
  return 0;
}
