#pragma once
// Machine-scope data protection in the shape of CryptProtectData and
// CryptUnprotectData. A 32-byte machine key under <system root>/keys/ seals
// data with XChaCha20-Poly1305; the key is made once and never silently made
// again, and only root and the machine-key group may read it. Sealed blobs
// are not exchangeable with Windows.
//
// Blob layout: an 8-byte header ("VKDP", version 1, scope, two zero bytes),
// a 24-byte random nonce, then the ciphertext with its 16-byte tag. The
// header is authenticated as associated data, so a changed version or scope
// fails like any other damage.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/account_tools.h"

namespace platform {

// DATA_BLOB. An output blob's memory belongs to the caller, who releases it
// with local_free (after wiping it, when it held a secret).
struct DataBlob {
  std::uint32_t size = 0;
  std::uint8_t *data = nullptr;
};

inline constexpr std::uint32_t CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr std::uint32_t CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// The group whose members (the service accounts) may read the machine key;
// the service manager gives it to the service as a supplementary group.
inline constexpr std::string_view kMachineKeyGroup = "varko-machinekeys";

// Where the machine key lives. The defaults are the production ones; tests
// pass their own directory and group.
struct MachineKeyLocation {
  std::string directory;  // empty: <system root>/keys
  std::string group = std::string(kMachineKeyGroup);
};

// Seals `input` under the machine key. Only machine scope exists here:
// flags must include CRYPTPROTECT_LOCAL_MACHINE. The first call by root
// creates the key (and the group) when none was ever made; once a key has
// been made, a missing key file is an error, never a new key. Sets the last
// error and returns false on failure.
bool crypt_protect_data(const DataBlob &input, std::uint32_t flags, DataBlob *output,
                        const MachineKeyLocation &location = {});

// Opens a blob sealed by crypt_protect_data under this machine's key.
// ERROR_INVALID_DATA for anything damaged or sealed under another key.
bool crypt_unprotect_data(const DataBlob &input, std::uint32_t flags, DataBlob *output,
                          const MachineKeyLocation &location = {});

// Makes sure the machine key exists, creating it (and the group) when none
// was ever made: for the elevated install step, so that the service, which
// runs as its own account and may only read the key, finds it in place.
// True when the key is there and readable by the caller. Root gives the key
// directory and the key file to the group as it is named now; `group`, when
// given, receives its id: the one to give the service that reads the key
// (looking the name up again could find the group made anew meanwhile).
bool ensure_machine_key(const MachineKeyLocation &location = {}, gid_t *group = nullptr);

// Reads the machine key of `location` once and keeps it for the rest of the
// process in locked, read-only memory left out of core dumps; sealing and
// opening under that location then use it instead of reading the key file
// each time. For the service, which seals and opens for as long as it
// runs. The memory stays valid until the process is gone, so a seal that
// races the exit still finds the key. Holding a second, different location
// fails (ERROR_ALREADY_EXISTS); memory that cannot be made read-only is not
// used (its error, and nothing held).
bool hold_machine_key(const MachineKeyLocation &location = {});

// LocalFree for blobs returned above.
void local_free(void *memory);

// The machine-key group's id, creating the group when it is missing (root
// only). Makers on every system root of the machine take turns, so that a
// group one of them has just made is never made again under another id.
// While another program holds the account files' lock, the group is made
// once it lets go, within `wait` (account_tools.h); a lock held past it
// fails with ERROR_LOCK_VIOLATION, any other failure of the account tool
// with ERROR_NO_SUCH_GROUP.
bool machine_key_group(gid_t *gid, const std::string &name = std::string(kMachineKeyGroup),
                       const AccountLockWait &wait = {});

}  // namespace platform
