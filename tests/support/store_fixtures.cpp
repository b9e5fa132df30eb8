/*
 * Seals and opens test blobs, reaches into a store's database from outside, and carries rows
 * through a listing to decoded profiles. A sealed blob is the marker followed by masked bytes, so
 * both directions of the protector depend on the same two constants. The damage helper calls the
 * sqlite3 helper twice, to read a blob as hex and to write it back. Rows can be copied out of a
 * listing, changed and listed again.
 */
#include "store_fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "protocol/envelope.h"
#include "service/shared_listing.h"
#include "support/run_ledger.h"

namespace test_support {
namespace {

constexpr std::string_view kMarker = "SEALED1:";
// XOR with the same value undoes itself, so sealing and unsealing share it: 0x41 becomes 0x1B, and
// 0x1B becomes 0x41 again.
constexpr std::uint8_t kMask = 0x5A;

}  // namespace

common::Result<std::vector<std::uint8_t>> MarkerProtector::seal(std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(kMarker.begin(), kMarker.end());
  for (std::uint8_t b : plaintext) out.push_back(b ^ kMask);
  return out;
}

common::Result<common::SecretBuffer> MarkerProtector::unseal(std::span<const std::uint8_t> sealed) {
  // The size is tested first so that std::equal never reads past a short blob. A blob of just the
  // marker opens to an empty buffer.
  if (sealed.size() < kMarker.size() ||
      !std::equal(kMarker.begin(), kMarker.end(), reinterpret_cast<const char *>(sealed.data())))
    return common::fail("服务凭据加解密失败");
  common::SecretBuffer out;
  for (std::uint8_t b : sealed.subspan(kMarker.size())) out.push_back(b ^ kMask);
  // The flag is spent only on a non-empty text; an empty one leaves it set for the next call.
  if (corrupt_next_unseal && !out.empty()) {
    out.back() ^= 1;
    corrupt_next_unseal = false;
  }
  return out;
}

void damage_sealed_byte(const std::string &database, const std::string &id, std::size_t offset) {
  std::string hex = sqlite3_cli(database, "SELECT hex(sealed) FROM records WHERE id='" + id + "';");
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  ASSERT_GT(hex.size(), 2 * offset + 1) << "no sealed blob that long for " << id;
  const char *digits = "0123456789ABCDEF";
  // Two hex digits make a byte, and 15 minus a digit inverts its four bits: at offset 0 the
  // marker's 'S', 53, becomes AC. Offsets from 8 on lie behind the marker.
  for (std::size_t i = 2 * offset; i < 2 * offset + 2; ++i)
    hex[i] = digits[15 - (std::strchr(digits, hex[i]) - digits)];
  sqlite3_cli(database, "UPDATE records SET sealed=x'" + hex + "' WHERE id='" + id + "';");
}

ScratchDirectory::ScratchDirectory() {
  path_ = make_noted_directory("/tmp/varko-store-XXXXXX");
  if (path_.empty()) ADD_FAILURE() << "mkdtemp failed";
}

ScratchDirectory::~ScratchDirectory() { remove_noted_directory(path_); }

std::string sqlite3_cli(const std::string &database, const std::string &sql) {
  // Both texts come from the tests themselves; quote them for the shell.
  const auto quote = [](const std::string &text) {
    std::string out = "'";
    // A single quote ends the quoted text, adds an escaped quote and starts a new one: it's
    // becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  // Standard error joins the output, so a failing statement comes back as text in the result.
  const std::string command = "sqlite3 -batch " + quote(database) + " " + quote(sql) + " 2>&1";
  std::string output;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::array<char, 4096> chunk{};
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  ::pclose(pipe);
  return output;
}

protocol::Target sample_target(const std::string &id, bool private_key) {
  return protocol::Target{id, "ssh.example.test", 22, "deploy", private_key};
}

protocol::Secrets sample_secrets(const std::string &password, const std::string &key) {
  return protocol::Secrets(common::SecretString(password), common::SecretString(key));
}

common::Result<std::vector<protocol::Profile>> list_as_service(
    std::shared_ptr<store::CredentialProtector> protector, const std::string &owner, store::ListedRows rows,
    std::size_t max_body) {
  auto listed =
      service::write_listing_shared(std::move(protector), owner, std::move(rows), max_body, "too large");
  if (!listed) return std::move(listed).take_error();
  common::SecretBuffer body;
  // The decoder takes one body, so the pieces are joined in order first.
  for (const auto &piece : listed->pieces) body.insert(body.end(), piece.begin(), piece.end());
  auto reply = protocol::decode_response_body(body);
  if (!reply) return std::move(reply).take_error();
  auto *profiles = std::get_if<protocol::Response::Profiles>(&reply->value);
  if (!profiles) return common::fail("not a list of profiles");
  return std::move(profiles->profiles);
}

// Copies each id and its sealed bytes, so changing the rows leaves the listing as it was.
std::vector<store::SealedRecord> copy_rows(const store::ListedRows &listed) {
  std::vector<store::SealedRecord> rows;
  for (const auto &row : listed.rows())
    rows.push_back(
        store::SealedRecord{std::string(row.id), row.revision, {row.sealed.begin(), row.sealed.end()}});
  return rows;
}

store::ListedRows listing_of(const std::vector<store::SealedRecord> &rows) {
  store::ListedRows listed;
  for (const auto &row : rows) listed.add(row.id, row.revision, row.sealed);
  return listed;
}

}  // namespace test_support
