#include "store/limits.h"

#include <algorithm>
#include <string>

#include "common/unicode_text.h"
#include "common/uuid.h"

namespace store {
namespace {

using common::text::decode_utf8;
using common::text::is_control;

}  // namespace

bool has_control_chars(std::string_view text) {
  // Texts from the protocol reader are valid UTF-8; any other byte string
  // is judged by its bytes, so a control character cannot hide in a bad sequence.
  if (auto decoded = decode_utf8(text)) return std::any_of(decoded->begin(), decoded->end(), is_control);
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

common::Status validate_target(const protocol::Target &target) {
  const auto invalid = [] { return common::fail(std::string(kInvalidTarget)); };
  if (!common::is_uuid(target.id)) return common::fail(std::string(kInvalidSessionId));
  if (target.port == 0) return invalid();
  if (target.host.empty() || target.host.size() > MAX_HOST_BYTES) return invalid();
  const auto user = decode_utf8(target.username);
  if (!user || std::all_of(user->begin(), user->end(), common::text::is_white_space)) return invalid();
  if (target.username.size() > MAX_USERNAME_BYTES) return invalid();
  // A blank or a control character would split the host when it is put on the wire.
  if (!common::text::is_clean_host(target.host)) return invalid();
  if (has_control_chars(target.username)) return invalid();
  return common::ok();
}

common::Status check_secret_sizes(const protocol::Secrets &secrets) {
  if (secrets.password.size() > MAX_PASSWORD_BYTES || secrets.privateKey.size() > MAX_PRIVATE_KEY_BYTES)
    return common::fail(std::string(kSecretsTooLarge));
  return common::ok();
}

}  // namespace store
