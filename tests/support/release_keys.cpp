/*
 * Gives test programs a release key they can choose and packages signed to match it. A key pair is
 * generated by running minisign in a scratch directory, and signing runs the same tool with that
 * secret key. Key and signature files leave here as Base64 of their whole contents. A test must
 * store the public key before the update code asks for it, since the stored text starts empty.
 */
#include "support/release_keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "support/run_program.h"
#include "update/release_key.h"

namespace test_support {

namespace {

std::mutex key_mutex;
std::string &current_key() {
  static std::string key;
  return key;
}

constexpr char kMinisign[] = "/usr/bin/minisign";

}  // namespace

void set_release_public_key(const std::string &base64_text) {
  std::lock_guard lock(key_mutex);
  current_key() = base64_text;
}

std::string base64(const std::string &bytes) {
  // The encoded length counts a terminating NUL: 3 bytes need 5 here and leave 4 characters after
  // the resize.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  // A file that cannot be opened yields an empty string, not an error.
  return out.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

MinisignKey::MinisignKey() {
  auto run = run_program(
      kMinisign, {"-G", "-W", "-p", scratch_.file("release.pub"), "-s", scratch_.file("release.key")});
  ok_ = run.exit_code == 0;
  EXPECT_TRUE(ok_) << run.standard_error;
}

std::string MinisignKey::public_key_base64() const { return base64(read_file(scratch_.file("release.pub"))); }

std::string MinisignKey::sign(const std::string &file, bool legacy,
                              const std::string &trusted_comment) const {
  const std::string signature = scratch_.file("package.minisig");
  std::vector<std::string> args = {
      "-S", "-s", scratch_.file("release.key"), "-x", signature, "-t", trusted_comment, "-m", file};
  // Goes right after "-S", giving "-S -l -s ...".
  if (legacy) args.insert(args.begin() + 1, "-l");
  auto run = run_program(kMinisign, args);
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  // EXPECT_EQ does not leave the function; without this return, a signature left by an earlier
  // call could be read back.
  if (run.exit_code != 0) return "";
  return base64(read_file(signature));
}

}  // namespace test_support

namespace update {

// The test programs' release key: whatever the test set last.
std::string_view release_public_key() {
  std::lock_guard lock(test_support::key_mutex);
  return test_support::current_key();
}

}  // namespace update
