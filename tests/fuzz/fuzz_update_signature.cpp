// The release-signature reader: a desktop sends any signature text it
// likes with its update package. The input is split at its first NUL into
// the signature text and the package bytes. The release key is one made
// for this target alone (minisign -G); the seeds are packages signed with
// its secret half, so that the fuzzer starts inside the whole check: key
// id, the package's BLAKE2b-512 digest, the Ed25519 signature and the
// signature over the trusted comment. (The secret half was not kept: new
// seeds come with a new key pair.)

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/package_signature.h"
#include "update/release_key.h"

namespace update {

std::string_view release_public_key() {
  return "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzc5RDZFQ0ZBMzBEN0E3MApSV1J3ZWcyanoyNmRkKzV4YVp"
         "1"
         "SlM5VUgxQTk4L0dkNG8vd2RXUjdOSTlEWm9ucmxPMkpjeXRqWAo=";
}

}  // namespace update

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view signature = input.substr(0, split);
  const std::string_view package =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  (void)update::decode_base64_text(signature);
  const auto holds = [&](std::span<const std::uint8_t> bytes) {
    return static_cast<bool>(update::verify_package_signature(update::package_digest(bytes), signature));
  };
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(package.data()),
                                            package.size());
  if (!holds(bytes)) return 0;
  // A signature that holds holds for these bytes only.
  std::vector<std::uint8_t> changed(bytes.begin(), bytes.end());
  changed.push_back(0);
  if (holds(changed)) __builtin_trap();
  if (!bytes.empty()) {
    changed.pop_back();
    changed[changed.size() / 2] ^= 0x01;
    if (holds(changed)) __builtin_trap();
  }
  return 0;
}
