#pragma once
// The public key that every update package must be signed with: the Base64
// text of a minisign public-key file. The program gets it from the build
// (see the README); it cannot be changed while the program runs.

#include <string_view>

namespace update {

std::string_view release_public_key();

}  // namespace update
