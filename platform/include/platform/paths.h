#pragma once
// Windows path texts at the system-call boundary. Drive X: is the directory
// <root>/drives/X; both separators are accepted; each existing segment is
// matched exactly or else by its one case-insensitive match (two such
// matches are refused, never guessed between). Opens never follow a link:
// each component is opened relative to its parent with O_NOFOLLOW, and
// anything that could be a FIFO or a device is looked at through an O_PATH
// descriptor before it is ever opened for reading or writing. A symbolic
// link or a mount point stands for a reparse point.
// Functions return false and set the last error (errors.h) on failure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// GetDriveType values.
enum class DriveType : std::uint32_t {
  kUnknown = 0,
  kNoRootDir = 1,
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdrom = 5,
  kRamdisk = 6,
};

// The drive's type: <root>/drive-types may name one per line ("D removable");
// a drive not named there is fixed, a drive without its directory has no
// root (kNoRootDir).
DriveType get_drive_type(char letter);

enum class KnownFolder { kProgramData, kProgramFiles, kWindows, kUsers };

// "C:\ProgramData", "C:\Program Files", "C:\Windows", "C:\Users".
std::string_view known_folder_path(KnownFolder folder);
// "C:\Users\<account name>".
std::string user_profile_path(std::string_view account_name);

// An owned descriptor, closed when dropped, like a Windows handle.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle &&other) noexcept;
  FileHandle &operator=(FileHandle &&other) noexcept;
  FileHandle(const FileHandle &) = delete;
  FileHandle &operator=(const FileHandle &) = delete;
  ~FileHandle();

  bool valid() const { return fd_ >= 0; }
  // The descriptor itself, for the layer and the network code.
  int native() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

// A Windows path split into its drive and its segments: "." dropped, ".."
// taking the segment before it away (never above the drive), repeated
// separators collapsed. Accepts an optional "\\?\" prefix. ERROR_INVALID_NAME
// for a path without a drive, or a segment with a character Windows forbids.
struct WindowsPath {
  char drive = 'C';
  std::vector<std::string> segments;
};
bool parse_windows_path(std::string_view text, WindowsPath *out);

// The native path a Windows path stands for now: existing segments with
// their names as stored (case matched), the rest as given. For messages and
// for handing a path to a child process; open with the functions below.
bool to_native_path(std::string_view windows_path, std::string *native);

// Opens the object itself, never what a link points to (CreateFile with
// FILE_FLAG_OPEN_REPARSE_POINT and FILE_FLAG_BACKUP_SEMANTICS for reading
// attributes and security): an O_PATH descriptor. A link in an earlier
// component fails with ERROR_CANT_RESOLVE_FILENAME.
bool open_path(std::string_view windows_path, FileHandle *out);

// The directory that holds the path's last segment, opened for use with the
// *_at calls below, and that segment's name as stored (or as given when it
// does not exist).
bool open_parent(std::string_view windows_path, FileHandle *parent, std::string *name);

// FILE_ATTRIBUTE_* bits.
inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

// What GetFileInformationByHandle gives. `regular` is false for FIFOs,
// sockets and devices, which must never be opened for data.
struct FileInformation {
  std::uint32_t attributes = 0;
  std::uint32_t number_of_links = 0;
  std::uint64_t size = 0;
  std::uint64_t volume = 0;
  std::uint64_t file_index = 0;
  bool regular = false;
};

bool get_file_information(const FileHandle &handle, FileInformation *out);

// Opens for data the regular file or directory a path handle refers to,
// without a second look-up by name (so nothing can be swapped in between).
// FIFOs, sockets and devices are refused with ERROR_ACCESS_DENIED without
// being opened. `write` asks for read and write access.
bool reopen(const FileHandle &path_handle, bool write, FileHandle *out);

// Names in a directory opened with open_path, "." and ".." left out, in the
// order the file system returns them.
bool list_directory(const FileHandle &directory, std::vector<std::string> *names);

// Opens an entry of an open directory without following a link (O_PATH).
bool open_path_at(const FileHandle &directory, const std::string &name, FileHandle *out);

// NtCreateFile relative to an open directory, in the two shapes the installer
// uses to pin a directory path. The name is one component, matched exactly
// or else by its one case-insensitive match. kDirectory opens (or with
// `create` makes, mode 0755) a directory without following a link: a link
// opens as itself, for the caller to refuse as a reparse point.
// kMarkerFile creates a new file (FILE_CREATE) that the caller deletes when
// it lets go. Returns an NTSTATUS: 0 or one of the STATUS_* values below.
enum class EntryKind { kDirectory, kMarkerFile };
inline constexpr std::uint32_t STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr std::uint32_t STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr std::uint32_t STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr std::uint32_t STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr std::uint32_t STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr std::uint32_t STATUS_NOT_A_DIRECTORY = 0xC0000103;
std::uint32_t open_directory_entry(const FileHandle &parent, std::string_view name, EntryKind kind,
                                   bool create, FileHandle *out);

// The marker files of a kMarkerFile open are held (a shared flock) for as
// long as their handle is open; a marker whose holder died is abandoned.
// Deletes the abandoned markers whose names start with `prefix`.
void remove_abandoned_markers(const FileHandle &directory, std::string_view prefix);

// Opens an existing entry of an open directory as itself (O_PATH, never
// following a link), matched like a path segment; `stored_name` receives
// its name as stored. ERROR_FILE_NOT_FOUND when there is none.
bool open_entry_at(const FileHandle &directory, std::string_view name, FileHandle *out,
                   std::string *stored_name);

// Creates the last segment of the path as a directory with `mode`, exactly
// (the umask does not apply). ERROR_ALREADY_EXISTS when something is there.
bool create_directory(std::string_view windows_path, std::uint32_t mode);

}  // namespace platform
