#pragma once
// The limits of staged changes and of the texts a target and secrets may hold.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "protocol/records.h"

namespace store {

inline constexpr std::chrono::seconds PENDING_LIFETIME{300};
inline constexpr std::size_t MAX_PENDING_CHANGES = 500;
inline constexpr std::size_t MAX_PENDING_IMPORTS = 32;
// One account's share of MAX_PENDING_CHANGES: staging needs no approval, so
// without it one account could hold every pending slot and block everyone's
// staging until its changes expire. Five accounts are needed to fill the
// total, and one account still has room for a batch of 100 deletes.
inline constexpr std::size_t MAX_PENDING_PER_OWNER = 100;
// One account's share of MAX_PENDING_IMPORTS, for the same reason: imports
// are held with their secrets until approved, so the total stays small, and
// one account alone must not be able to take all of it.
inline constexpr std::size_t MAX_PENDING_IMPORTS_PER_OWNER = 16;
inline constexpr std::size_t MAX_BATCH_TICKETS = 500;
inline constexpr std::size_t MAX_HOST_BYTES = 253;
inline constexpr std::size_t MAX_USERNAME_BYTES = 128;
inline constexpr std::size_t MAX_PASSWORD_BYTES = 0x4000;
inline constexpr std::size_t MAX_PRIVATE_KEY_BYTES = 0x100000;

inline constexpr std::string_view kInvalidSessionId = "会话 ID 无效";
inline constexpr std::string_view kInvalidTarget = "认证目标无效";
inline constexpr std::string_view kSecretsTooLarge = "凭据超过大小限制";

// Nothing, or the first rule of a valid target that `target` breaks.
common::Status validate_target(const protocol::Target &target);
// True when the text holds U+0000..U+001F or U+007F..U+009F.
bool has_control_chars(std::string_view text);
common::Status check_secret_sizes(const protocol::Secrets &secrets);

}  // namespace store
