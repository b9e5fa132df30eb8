#pragma once
// Release keys for tests: key pairs made by the real minisign tool in a
// scratch directory, packages signed with them, and the seam through which
// the update code of a test program takes its release public key (the
// shipped program has the key of its build compiled in instead).

#include <string>

#include "support/store_fixtures.h"

namespace test_support {

// The release public key that update::release_public_key() gives in this
// test program, as Base64 of a minisign public-key file. Empty at start.
void set_release_public_key(const std::string &base64_text);

class MinisignKey {
 public:
  MinisignKey();  // minisign -G, no password
  bool ok() const { return ok_; }
  // Base64 of the public-key file, the form the update code takes.
  std::string public_key_base64() const;

  // Signs a file and returns Base64 of the whole signature file, the form a
  // desktop sends; empty with a test failure on error.
  std::string sign(const std::string &file, bool legacy = false,
                   const std::string &trusted_comment = "varko test release") const;

 private:
  ScratchDirectory scratch_;
  bool ok_ = false;
};

// Base64 (standard, padded) of raw bytes.
std::string base64(const std::string &bytes);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

}  // namespace test_support
