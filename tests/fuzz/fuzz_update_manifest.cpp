// The update ticket record (manifest.json in the service's update
// directory), read by the service and by the elevated update mode: both
// readers take exactly the same texts to the same record, and a record
// that reads writes back to a text that reads as the same record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  auto client = update::Manifest::deserialize_for_client(text);
  auto service = update::Manifest::deserialize_for_service(text);
  if (client.has_value() != service.has_value()) __builtin_trap();
  if (!client) return 0;
  if (!(*client == *service)) __builtin_trap();
  auto written = update::Manifest::to_json(*client);
  if (!written) __builtin_trap();
  auto again = update::Manifest::deserialize_for_service(
      std::string_view(reinterpret_cast<const char *>(written->data()), written->size()));
  if (!again || !(*again == *client)) __builtin_trap();
  return 0;
}
