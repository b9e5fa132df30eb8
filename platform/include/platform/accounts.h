#pragma once
// Accounts and security identifiers. Program logic names every account by
// its SID text, as Windows does; this layer maps SIDs onto Linux accounts:
//   uid 0                          S-1-5-18 (LocalSystem)
//   ordinary uid U                 S-1-5-21-A-B-C-U, A-B-C from the system root
//   virtual service account        S-1-5-80-<SHA-1 of the upper-cased name>
// Functions return false and set the last error (errors.h) on failure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kSidLocalSystem = "S-1-5-18";
inline constexpr std::string_view kSidAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kSidUsers = "S-1-5-32-545";
inline constexpr std::string_view kSidAuthenticatedUsers = "S-1-5-11";
inline constexpr std::string_view kSidService = "S-1-5-6";
inline constexpr std::string_view kSidEveryone = "S-1-1-0";
inline constexpr std::string_view kSidTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The domain part of virtual service account names: "NT SERVICE\<service>".
inline constexpr std::string_view kServiceDomain = "NT SERVICE";

// Virtual service accounts take their uids from this range, which ordinary
// account tools leave alone.
inline constexpr std::uint32_t kVirtualUidFirst = 61184;
inline constexpr std::uint32_t kVirtualUidLast = 65519;

// A SID in parsed form: revision 1, a 48-bit identifier authority and up to
// 15 sub-authorities.
struct Sid {
  std::uint64_t authority = 0;
  std::vector<std::uint32_t> sub_authorities;
};

// Parses "S-1-<authority>-<sub>..." (authority decimal, or 0x-hex as Windows
// writes authorities of 2^32 and above). ERROR_INVALID_SID on failure.
bool string_to_sid(std::string_view text, Sid *out);
// The canonical text, as ConvertSidToStringSid writes it.
std::string sid_to_string(const Sid &sid);

// The SID of a service's virtual account, derived as Windows derives it:
// S-1-5-80- and the five little-endian words of SHA-1 over the service name,
// upper-cased, in UTF-16LE. False only for a name that is not valid UTF-8.
bool virtual_account_sid(std::string_view service_name, std::string *sid);

// SID_NAME_USE values.
enum class SidNameUse : std::uint32_t { kUser = 1, kGroup = 2, kDomain = 3, kAlias = 4, kWellKnownGroup = 5 };

// The SID of a uid as a token names it: 0 is LocalSystem, a virtual account's
// uid its service SID, any other uid S-1-5-21-A-B-C-U.
bool sid_for_uid(std::uint32_t uid, std::string *sid);
// The uid a SID stands for; ERROR_NONE_MAPPED for group SIDs and SIDs of
// other machines or unknown services.
bool uid_for_sid(std::string_view sid, std::uint32_t *uid);

// LookupAccountSid: account name and domain (the host's short name for
// ordinary users).
bool lookup_account_sid(std::string_view sid, std::string *name, std::string *domain, SidNameUse *use);
// LookupAccountName: accepts "DOMAIN\name" or a bare name; names compare
// without regard to case. A virtual account resolves only while its service
// has an entry in the account table.
bool lookup_account_name(std::string_view account, std::string *sid, std::string *domain, SidNameUse *use);

// The host's short name (up to its first dot), the domain of local accounts.
std::string host_short_name();

// Whether `uid` belongs to the administrators of this machine: root, members
// of gid 0 and members of the group named "sudo".
bool is_administrator_uid(std::uint32_t uid);

// One entry of the root's account table: the Linux identity of a service's
// virtual account. The account's primary gid equals its uid.
struct VirtualAccount {
  std::string service_name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// Gives the service a virtual account, or returns the one it has (service
// names compare without regard to case). Root only; the service manager
// calls it when it creates a service. ERROR_NOT_ENOUGH_MEMORY when the uid
// range is used up.
bool allocate_virtual_account(std::string_view service_name, VirtualAccount *out);
// Removes the service's entry; succeeds when there is none.
bool release_virtual_account(std::string_view service_name);
bool find_virtual_account(std::string_view service_name, VirtualAccount *out);
bool find_virtual_account_by_uid(std::uint32_t uid, VirtualAccount *out);
bool list_virtual_accounts(std::vector<VirtualAccount> *out);

}  // namespace platform
