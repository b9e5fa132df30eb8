#include "update/package_file.h"

#include <span>
#include <vector>

#include "platform/files.h"
#include "update/package_signature.h"
#include "update/package_version.h"
#include "update/staging.h"

namespace update {

namespace {

// The digest of at most kMaxPackageSize bytes read from the start, or the
// text of what went wrong.
common::Result<PackageDigest> digest_package(const platform::FileHandle &package,
                                             const PackageReadTexts &texts) {
  std::vector<std::uint8_t> piece(kPackageReadPiece);
  PackageHasher hasher;
  std::uint64_t total = 0;
  for (;;) {
    // One byte beyond the limit is enough to know.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), kMaxPackageSize + 1 - total));
    std::size_t got = 0;
    if (!platform::read_file_at(package, total, piece.data(), want, &got))
      return common::fail(texts.read_failed);
    if (got == 0) return hasher.finish();
    total += got;
    if (total > kMaxPackageSize) return common::fail(texts.too_large);
    hasher.update(std::span(piece.data(), got));
  }
}

}  // namespace

common::Status verify_package_file(const platform::FileHandle &package, std::string_view signature,
                                   const PackageReadTexts &texts) {
  auto digest = digest_package(package, texts);
  if (!digest) return std::move(digest).take_error();
  VARKO_TRY(verify_package_signature(*digest, signature));
  return verify_package_version(package);
}

}  // namespace update
