#pragma once
// The update ticket record in the update directory: what the service wrote
// when it staged a package, read again by the elevated update mode and
// rewritten (expired) when the ticket is released.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"

namespace update {

inline constexpr char kStateSaveFailed[] = "无法保存更新状态";
inline constexpr char kStateCorrupt[] = "更新状态损坏";
inline constexpr char kStateInvalid[] = "更新状态无效";
inline constexpr char kStateUnavailable[] = "更新状态不可用";
inline constexpr char kTicketStale[] = "更新请求已失效";
inline constexpr char kReleaseMoveFailed[] = "无法释放更新票据";
inline constexpr char kClockInvalid[] = "系统时间无效";

struct Manifest {
  std::string ticket;
  std::string owner;  // SID text of the user whose desktop staged the update
  std::string signature;
  std::uint64_t expires = 0;  // Unix seconds; 0 once released
  std::uint32_t caller_pid = 0;

  // Compact JSON, members in the order above, no trailing line feed.
  common::Status serialize(common::SecretBuffer &out) const;
  static common::Result<common::SecretBuffer> to_json(const Manifest &manifest);

  // Both readers accept exactly the same inputs: the object form (unknown
  // keys skipped, known keys once, caller_pid optional) or the array form
  // of four or five values. The error is internal, never shown.
  static common::Result<Manifest> deserialize_for_client(std::string_view bytes);
  static common::Result<Manifest> deserialize_for_service(std::string_view bytes);

  friend bool operator==(const Manifest &, const Manifest &) = default;
};

common::Result<common::SecretBuffer> state_save_error(common::Result<common::SecretBuffer> encoded);
common::Result<Manifest> state_corrupt_error(common::Result<Manifest> parsed);

// Whole seconds since 1970-01-01 UTC; "系统时间无效" before that.
common::Result<std::uint64_t> unix_now();

// Writes the record durably over the manifest (installation/durable_file.h;
// "manifest.json" -> "manifest.pending"): a crash leaves the old record or
// the new one, never a torn one. `move_failure` is the text of a failed
// move, also of one refused because the update mode holds the record; a
// failed create, write, flush or close is "无法保存更新状态".
common::Status commit_manifest(std::string_view manifest_path, const Manifest &manifest,
                               const char *move_failure);

// Ends a ticket: the record must name this ticket and owner (byte for
// byte); its expiry becomes 0. Expired and released records are released
// again. Only the record is rewritten; the package and the claim marker stay.
common::Status release_ticket(std::string_view manifest_path, std::string_view owner,
                              std::string_view ticket);

}  // namespace update
