#pragma once
// The registry, file-backed. HKEY_LOCAL_MACHINE is the hive
// <root>/registry/HKLM.json; a user's HKEY_CURRENT_USER is NTUSER.json in
// that user's profile folder. Values keep their type and raw bytes (texts
// as UTF-16LE, as Windows stores them); key and value names compare without
// regard to case. Every change locks the hive (flock on a lock file beside
// it), reads it, writes the whole hive to a pending file, flushes it, renames
// it over the hive and flushes the directory, so a crash leaves the hive as
// it was before or after the change. Functions return a Windows error code
// (0 on success), as the Reg* calls do.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace platform {

inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;

inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;
// This platform has one registry view; the flag is accepted and changes nothing.
inline constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100;

inline constexpr ErrorCode ERROR_KEY_DELETED = 1018;
inline constexpr ErrorCode ERROR_BADDB = 1009;

// Which hive: the machine's, or the one in a user's profile folder.
class RegistryHive {
 public:
  static RegistryHive local_machine() { return RegistryHive(""); }
  // `profile` is a Windows path such as C:\Users\alice.
  static RegistryHive current_user(std::string_view profile) { return RegistryHive(profile); }

  bool machine() const { return profile_.empty(); }
  const std::string &profile() const { return profile_; }

 private:
  explicit RegistryHive(std::string_view profile) : profile_(profile) {}
  std::string profile_;
};

// HKEY_CURRENT_USER of the calling process: the hive in the profile of its
// token's user (for an administrator elevated from a login session, that
// user's own). ERROR_FILE_NOT_FOUND for an account with no profile, such as
// SYSTEM or a service account.
ErrorCode reg_current_user_hive(RegistryHive *out);

// How long a change waits for the lock of a hive that another holds (10 s);
// then it fails with ERROR_TIMEOUT. Tests shorten it.
void set_registry_lock_limit(std::chrono::milliseconds limit);

// An open key: the hive and the key's path as stored.
struct RegistryKey {
  RegistryHive hive = RegistryHive::local_machine();
  std::string path;
  std::uint32_t access = 0;
};

// RegOpenKeyEx: ERROR_FILE_NOT_FOUND when the key does not exist.
ErrorCode reg_open_key(const RegistryHive &hive, std::string_view sub_key, std::uint32_t access,
                       RegistryKey *out);

// RegCreateKeyEx (non-volatile): opens the key, creating it and any missing
// parent keys.
ErrorCode reg_create_key(const RegistryHive &hive, std::string_view sub_key, std::uint32_t access,
                         RegistryKey *out);

// RegQueryValueEx into a buffer of `buffer_size` bytes: ERROR_MORE_DATA when
// the data is larger (nothing is returned then), ERROR_FILE_NOT_FOUND when
// the value does not exist. The empty name is the key's default value.
ErrorCode reg_query_value(const RegistryKey &key, std::string_view name, std::uint32_t buffer_size,
                          std::uint32_t *type, std::vector<std::uint8_t> *data);

// RegSetValueEx with the raw bytes of the value.
ErrorCode reg_set_value(const RegistryKey &key, std::string_view name, std::uint32_t type,
                        const std::vector<std::uint8_t> &data);

// RegDeleteValue: ERROR_FILE_NOT_FOUND when there is no such value.
ErrorCode reg_delete_value(const RegistryKey &key, std::string_view name);

// RegDeleteTree on a sub key of an open key: the sub key and everything
// below it. ERROR_FILE_NOT_FOUND when it does not exist.
ErrorCode reg_delete_tree(const RegistryKey &key, std::string_view sub_key);

// Removes what a change cut short left of the hive: its pending file, a
// whole copy of the hive as that change meant to write it, which no later
// reader looks at. Taken under the hive's lock, so a change in progress
// keeps its own.
ErrorCode reg_discard_interrupted_change(const RegistryHive &hive);

}  // namespace platform
