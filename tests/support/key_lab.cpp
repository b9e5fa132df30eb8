/*
 * Runs shell commands in a private directory and hands back what they printed, with key files
 * passing between steps by plain file name. Each run leaves its output in .out and .err there,
 * replacing that of the run before, so one KeyLab serves one command at a time.
 */
#include "support/key_lab.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/run_ledger.h"

namespace test_support {

KeyLab::KeyLab() {
  dir_ = make_noted_directory("/tmp/varko-keys-XXXXXX");
  if (dir_.empty()) throw std::runtime_error("mkdtemp failed");
  write("pf", kPassphrase);
}

KeyLab::~KeyLab() { remove_noted_directory(dir_); }

std::string KeyLab::run(const std::string &command) const {
  // The parentheses make the redirections cover the whole command, even "a && b". Input comes from
  // /dev/null, so a tool that reads standard input sees its end at once.
  const std::string full =
      "cd '" + dir_ + "' && P='" + kPassphrase + "' && export P && (" + command + ") >.out 2>.err </dev/null";
  const int status = std::system(full.c_str());
  if (status != 0) {
    throw std::runtime_error("command failed: " + command + "\n" + read(".err"));
  }
  return read(".out");
}

std::string KeyLab::read(const std::string &name) const {
  std::ifstream in(path(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void KeyLab::write(const std::string &name, const std::string &text) const {
  std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the text to the file. Mode 0600 matters because ssh-keygen refuses private
  // keys that others can read.
  out.close();
  ::chmod(path(name).c_str(), 0600);
}

void KeyLab::base(const std::string &name) const {
  struct stat st;
  // A key that is already there is kept, so repeated calls in one test see the same key.
  if (::stat(path(name).c_str(), &st) == 0) return;
  std::string type;
  if (name == "ed25519") type = "-t ed25519";
  if (name == "rsa") type = "-t rsa -b 2048";
  // The digits after "ecdsa" are the curve size: "ecdsa384" gives "-b 384".
  if (name.starts_with("ecdsa")) type = "-t ecdsa -b " + name.substr(5);
  if (type.empty()) throw std::runtime_error("unknown base key " + name);
  run("ssh-keygen -q " + type + " -N '' -C lab -f " + name);
  // The conversion with -p rewrites its file in place, so it works on a copy and the OpenSSH
  // original stays.
  if (name != "ed25519")
    run("cp " + name + " " + name + ".pem && ssh-keygen -q -p -m PEM -N '' -P '' -f " + name + ".pem");
}

std::string public_key_fields(const std::string &line) {
  std::istringstream in(line);
  std::string algorithm, blob;
  in >> algorithm >> blob;
  return algorithm + " " + blob;
}

}  // namespace test_support
