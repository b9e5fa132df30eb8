#pragma once
// Security descriptors. The program states security in SDDL, as Windows
// does; this layer parses the subset it uses into a descriptor struct and
// maps descriptors onto files: owner, group, mode bits and a POSIX ACL.
// Reading a file's security gives allow entries only:
//   user:: -> the owner's SID, group:: -> the group's SID, named entries
//   -> their account's SID, other:: -> Authenticated Users;
//   r -> 0x120089, w -> 0x116 (plus FILE_DELETE_CHILD on directories),
//   x -> 0x20; group-class entries are cut by the ACL mask; entries of the
//   default ACL come back inherit-only (they apply to new children).
// Group ids map to SIDs as: gid 0 -> Administrators, a virtual account's gid
// -> its service SID, any other gid G -> S-1-22-2-G.
// The mandatory integrity label (S:(ML;...)) is parsed and kept but has no
// effect on files or sockets.
// Functions return false and set the last error (errors.h) on failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"

namespace platform {

// ACE types.
inline constexpr std::uint8_t ACCESS_ALLOWED_ACE_TYPE = 0x0;
inline constexpr std::uint8_t ACCESS_DENIED_ACE_TYPE = 0x1;
inline constexpr std::uint8_t SYSTEM_AUDIT_ACE_TYPE = 0x2;
inline constexpr std::uint8_t ACCESS_ALLOWED_OBJECT_ACE_TYPE = 0x5;
inline constexpr std::uint8_t ACCESS_ALLOWED_CALLBACK_ACE_TYPE = 0x9;
inline constexpr std::uint8_t SYSTEM_MANDATORY_LABEL_ACE_TYPE = 0x11;

// ACE flags.
inline constexpr std::uint8_t OBJECT_INHERIT_ACE = 0x1;
inline constexpr std::uint8_t CONTAINER_INHERIT_ACE = 0x2;
inline constexpr std::uint8_t NO_PROPAGATE_INHERIT_ACE = 0x4;
inline constexpr std::uint8_t INHERIT_ONLY_ACE = 0x8;
inline constexpr std::uint8_t INHERITED_ACE = 0x10;

// Access rights.
inline constexpr std::uint32_t FILE_READ_DATA = 0x1;
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x2;
inline constexpr std::uint32_t FILE_APPEND_DATA = 0x4;
inline constexpr std::uint32_t FILE_READ_EA = 0x8;
inline constexpr std::uint32_t FILE_WRITE_EA = 0x10;
inline constexpr std::uint32_t FILE_EXECUTE = 0x20;
inline constexpr std::uint32_t FILE_DELETE_CHILD = 0x40;
inline constexpr std::uint32_t FILE_READ_ATTRIBUTES = 0x80;
inline constexpr std::uint32_t FILE_WRITE_ATTRIBUTES = 0x100;
inline constexpr std::uint32_t DELETE = 0x10000;
inline constexpr std::uint32_t READ_CONTROL = 0x20000;
inline constexpr std::uint32_t WRITE_DAC = 0x40000;
inline constexpr std::uint32_t WRITE_OWNER = 0x80000;
inline constexpr std::uint32_t SYNCHRONIZE = 0x100000;
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000;
inline constexpr std::uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;
inline constexpr std::uint32_t FILE_ALL_ACCESS = 0x1F01FF;
inline constexpr std::uint32_t FILE_GENERIC_READ = 0x120089;
inline constexpr std::uint32_t FILE_GENERIC_WRITE = 0x120116;
inline constexpr std::uint32_t FILE_GENERIC_EXECUTE = 0x1200A0;
// Mandatory label policy bits.
inline constexpr std::uint32_t SYSTEM_MANDATORY_LABEL_NO_WRITE_UP = 0x1;
inline constexpr std::uint32_t SYSTEM_MANDATORY_LABEL_NO_READ_UP = 0x2;
inline constexpr std::uint32_t SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP = 0x4;

// What a file's mode bits give, as rights.
inline constexpr std::uint32_t kFileReadRights = 0x120089;
inline constexpr std::uint32_t kFileWriteRights = 0x116;
inline constexpr std::uint32_t kFileExecuteRights = 0x20;

struct Ace {
  std::uint8_t type = ACCESS_ALLOWED_ACE_TYPE;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;

  friend bool operator==(const Ace &, const Ace &) = default;
};

struct SecurityDescriptor {
  std::optional<std::string> owner;
  std::optional<std::string> group;
  // No DACL at all ("D:" absent) differs from a null DACL
  // ("D:NO_ACCESS_CONTROL", everyone may do everything) and from an empty one.
  bool dacl_present = false;
  bool dacl_null = false;
  bool dacl_protected = false;
  std::vector<Ace> dacl;
  bool sacl_present = false;
  std::vector<Ace> sacl;

  friend bool operator==(const SecurityDescriptor &, const SecurityDescriptor &) = default;
};

// ConvertStringSecurityDescriptorToSecurityDescriptor, revision 1, for the
// subset this program writes: O:, G:, D: and S: with the flags P, AI, AR;
// ACE types A, D and ML; ACE flags OI, CI, NP, IO, ID; rights as numbers
// (0x... hexadecimal, 0... octal, else decimal, as Windows reads them) or as
// the abbreviations of Windows' SDDL rights table (generic GA GR GW GX,
// standard RC SD WD WO, object and service CC DC LC SW RP WP DT LO CR, file
// FA FR FW FX, registry KA KR KW KX, label NR NW NX); SIDs as "S-1-..." or
// the aliases SY BA BU AU WD LS NS ME LW HI SI and CO CG. Anything else
// fails with ERROR_INVALID_PARAMETER (ERROR_INVALID_SID for a malformed
// SID), like the Windows call.
bool convert_sddl_to_security_descriptor(std::string_view sddl, SecurityDescriptor *out);

// ConvertSecurityDescriptorToStringSecurityDescriptor for what the parser
// above reads: SIDs by their alias where they have one, masks in
// hexadecimal. ERROR_INVALID_PARAMETER for an entry it cannot write (another
// type or flag, a label entry in the DACL or an access entry in the SACL).
bool convert_security_descriptor_to_sddl(const SecurityDescriptor &descriptor, std::string *out);

// GetSecurityInfo for a file object (owner, group and DACL) through a handle
// from open_path; never follows a link, never opens a FIFO or a device.
bool get_file_security(const FileHandle &handle, SecurityDescriptor *out);

// Applies the owner, group and DACL of a descriptor to a file or directory.
// The DACL must consist of allow entries whose accounts map to a uid or gid
// (Everyone, Users and Authenticated Users map to other::); entries with
// OI or CI go to a directory's default ACL too. ERROR_NOT_SUPPORTED for what
// POSIX ACLs cannot express (deny entries, other entry types).
bool set_file_security(const FileHandle &handle, const SecurityDescriptor &descriptor);

// CreateDirectory with security attributes: creates the last segment with
// no access for anyone, then applies the descriptor before returning, so the
// directory is never reachable with weaker rights.
bool create_directory_with_security(std::string_view windows_path, const SecurityDescriptor &descriptor);

// The SID a gid stands for, by the rule above.
bool sid_for_gid(std::uint32_t gid, std::string *sid);

}  // namespace platform
