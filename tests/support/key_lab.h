#pragma once
// A scratch directory in which the tests make key files with the real key
// tools (ssh-keygen, openssl, puttygen), so that the decoder is checked
// against what those tools write today rather than against copied samples.

#include <string>

namespace test_support {

// The passphrase every protected fixture uses (exported to the tools as $P
// and written to the file "pf" for puttygen).
inline constexpr char kPassphrase[] = "correct horse battery";

class KeyLab {
 public:
  KeyLab();
  ~KeyLab();
  KeyLab(const KeyLab &) = delete;
  KeyLab &operator=(const KeyLab &) = delete;

  const std::string &dir() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // Runs a /bin/sh command inside the directory with $P set; returns its
  // standard output, or throws with its error output when it fails.
  std::string run(const std::string &command) const;
  std::string read(const std::string &name) const;
  void write(const std::string &name, const std::string &text) const;

  // Makes the named base key once: "ed25519", "rsa", "ecdsa256", "ecdsa384",
  // "ecdsa521" (OpenSSH format, no passphrase); "<name>.pem" is the same key
  // as ssh-keygen writes it in PEM (PKCS#1 for RSA, SEC1 for ECDSA).
  void base(const std::string &name) const;

 private:
  std::string dir_;
};

// The first two fields of a public-key line ("<alg> <base64>").
std::string public_key_fields(const std::string &line);

}  // namespace test_support
