#include "store/limits.h"

#include <algorithm>
#include <string>

#include "common/uuid.h"
#include "store/text.h"

namespace store {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A host may hold nothing at or below the space, no C1 control and no
// other white space: a blank would split it when it is put on the wire.
bool allowed_in_host(char32_t c) {
  return c > 0x20 && !(c >= 0x7F && c <= 0x9F) && !is_unicode_white_space(c);
}

bool blank_after_trimming(const std::vector<char32_t> &text) {
  return std::all_of(text.begin(), text.end(), is_unicode_white_space);
}

}  // namespace

bool has_control_chars(std::string_view text) {
  // Texts from the protocol reader are valid UTF-8; any other byte string
  // is judged by its bytes, so a C1 control cannot hide in a bad sequence.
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
  if (!user || blank_after_trimming(*user)) return invalid();
  if (target.username.size() > MAX_USERNAME_BYTES) return invalid();
  const auto host = decode_utf8(target.host);
  if (!host || !std::all_of(host->begin(), host->end(), allowed_in_host)) return invalid();
  if (has_control_chars(target.username)) return invalid();
  return common::ok();
}

common::Status check_secret_sizes(const protocol::Secrets &secrets) {
  if (secrets.password.size() > MAX_PASSWORD_BYTES || secrets.privateKey.size() > MAX_PRIVATE_KEY_BYTES)
    return common::fail(std::string(kSecretsTooLarge));
  return common::ok();
}

}  // namespace store
