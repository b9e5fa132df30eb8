#pragma once
// Windows error codes and the per-thread last error. Everything below the
// program logic reports failures the way Win32 does: a false/invalid result
// plus a code that get_last_error() returns, so the logic above keeps its
// Windows error texts.

#include <cstdint>

namespace platform {

using ErrorCode = std::uint32_t;

inline constexpr ErrorCode ERROR_SUCCESS_CODE = 0;
inline constexpr ErrorCode ERROR_INVALID_FUNCTION = 1;
inline constexpr ErrorCode ERROR_FILE_NOT_FOUND = 2;
inline constexpr ErrorCode ERROR_PATH_NOT_FOUND = 3;
inline constexpr ErrorCode ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr ErrorCode ERROR_ACCESS_DENIED = 5;
inline constexpr ErrorCode ERROR_INVALID_HANDLE = 6;
inline constexpr ErrorCode ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr ErrorCode ERROR_INVALID_DATA = 13;
inline constexpr ErrorCode ERROR_OUTOFMEMORY = 14;
inline constexpr ErrorCode ERROR_NOT_SAME_DEVICE = 17;
inline constexpr ErrorCode ERROR_WRITE_PROTECT = 19;
inline constexpr ErrorCode ERROR_SHARING_VIOLATION = 32;
inline constexpr ErrorCode ERROR_LOCK_VIOLATION = 33;
inline constexpr ErrorCode ERROR_HANDLE_EOF = 38;
inline constexpr ErrorCode ERROR_NOT_SUPPORTED = 50;
inline constexpr ErrorCode ERROR_FILE_EXISTS = 80;
inline constexpr ErrorCode ERROR_INVALID_PARAMETER = 87;
inline constexpr ErrorCode ERROR_BROKEN_PIPE = 109;
inline constexpr ErrorCode ERROR_DISK_FULL = 112;
inline constexpr ErrorCode ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr ErrorCode ERROR_INVALID_NAME = 123;
inline constexpr ErrorCode ERROR_DIR_NOT_EMPTY = 145;
inline constexpr ErrorCode ERROR_BUSY = 170;
inline constexpr ErrorCode ERROR_ALREADY_EXISTS = 183;
inline constexpr ErrorCode ERROR_BAD_EXE_FORMAT = 193;
inline constexpr ErrorCode ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr ErrorCode ERROR_BAD_PIPE = 230;
inline constexpr ErrorCode ERROR_PIPE_BUSY = 231;
inline constexpr ErrorCode ERROR_NO_DATA = 232;
inline constexpr ErrorCode ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr ErrorCode ERROR_MORE_DATA = 234;
inline constexpr ErrorCode ERROR_NO_MORE_ITEMS = 259;
inline constexpr ErrorCode ERROR_PIPE_LISTENING = 536;
inline constexpr ErrorCode ERROR_DIRECTORY = 267;
inline constexpr ErrorCode ERROR_OPERATION_ABORTED = 995;
inline constexpr ErrorCode ERROR_IO_PENDING = 997;
inline constexpr ErrorCode ERROR_NOACCESS = 998;
inline constexpr ErrorCode ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr ErrorCode ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr ErrorCode ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr ErrorCode ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr ErrorCode ERROR_NO_TOKEN = 1008;
inline constexpr ErrorCode ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr ErrorCode ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr ErrorCode ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr ErrorCode ERROR_INVALID_SERVICE_ACCOUNT = 1057;
inline constexpr ErrorCode ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr ErrorCode ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr ErrorCode ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr ErrorCode ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr ErrorCode ERROR_PROCESS_ABORTED = 1067;
inline constexpr ErrorCode ERROR_SERVICE_LOGON_FAILED = 1069;
inline constexpr ErrorCode ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr ErrorCode ERROR_SERVICE_EXISTS = 1073;
inline constexpr ErrorCode ERROR_NOT_A_REPARSE_POINT = 4390;
inline constexpr ErrorCode ERROR_CONNECTION_REFUSED = 1225;
inline constexpr ErrorCode ERROR_INVALID_OWNER = 1307;
inline constexpr ErrorCode ERROR_NO_SUCH_LOGON_SESSION = 1312;
inline constexpr ErrorCode ERROR_NO_SUCH_GROUP = 1319;
inline constexpr ErrorCode ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr ErrorCode ERROR_NONE_MAPPED = 1332;
inline constexpr ErrorCode ERROR_INVALID_SID = 1337;
inline constexpr ErrorCode ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr ErrorCode ERROR_INVALID_ACL = 1336;
inline constexpr ErrorCode ERROR_TIMEOUT = 1460;

// The calling thread's last error, as GetLastError/SetLastError keep it.
ErrorCode get_last_error();
void set_last_error(ErrorCode code);

// What the failed call was doing decides a few codes: EEXIST is
// ERROR_ALREADY_EXISTS in general but ERROR_FILE_EXISTS when creating a file,
// and EAGAIN on a pipe connect means every instance is busy.
enum class ErrnoContext { kGeneral, kCreateFile, kPipeConnect };

ErrorCode error_from_errno(int err, ErrnoContext context = ErrnoContext::kGeneral);

// Sets the last error from errno (or the given value) and returns false, so a
// failing call can end with `return fail_with_errno();`.
bool fail_with_errno(ErrnoContext context = ErrnoContext::kGeneral);
bool fail_with_errno_value(int err, ErrnoContext context = ErrnoContext::kGeneral);
bool fail_with(ErrorCode code);

}  // namespace platform
