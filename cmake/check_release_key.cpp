// Run by the build while it is configured: the release key it was given
// goes through the code that reads it when an update is checked, so that a
// key no update could ever pass stops the build rather than ship in it.

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "update/package_signature.h"
#include "update/release_key.h"

namespace update {

// The check is handed its key; nothing here asks for the built-in one.
std::string_view release_public_key() { return {}; }

}  // namespace update

// The key text is the whole content of the file named by the argument.
int main(int argc, char **argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return 2;
  auto key = update::read_release_key(text);
  if (key) return 0;
  std::cout << key.error();
  return 1;
}
