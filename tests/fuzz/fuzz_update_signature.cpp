// The release-signature reader: a desktop sends any signature text it
// likes with its update package. The input is split at its first NUL into
// the signature text and the package bytes; the release key is fixed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "update/package_signature.h"
#include "update/release_key.h"

namespace update {

// A minisign public-key file ("untrusted comment: k", then Ed, a key id and
// a key of fixed bytes), Base64-encoded.
std::string_view release_public_key() {
  return "dW50cnVzdGVkIGNvbW1lbnQ6IGsKUldRQkFnTUVCUVlIQ0FvTERBME9EeEFSRWhNVUZSWVhHQmthR3h3ZEhoOGdJU0lqSkNVbUp"
         "5Z3AK";
}

}  // namespace update

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view signature = input.substr(0, split);
  const std::string_view package =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  (void)update::decode_base64_text(signature);
  (void)update::verify_package_signature(
      update::package_digest(
          std::span(reinterpret_cast<const std::uint8_t *>(package.data()), package.size())),
      signature);
  return 0;
}
