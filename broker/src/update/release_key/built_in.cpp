// Kept out of the module library: the shipped program links this file, and
// the test programs link a key of their own making instead.

#include "update/release_key.h"

#ifndef VARKO_RELEASE_PUBLIC_KEY
#error "the build sets the release public key"
#endif

namespace update {

std::string_view release_public_key() { return VARKO_RELEASE_PUBLIC_KEY; }

}  // namespace update
