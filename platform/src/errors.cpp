/*
 * Keeps a Windows-style last error for each thread and translates errno values into such codes.
 * The fail helpers store a code and return false, so a bool function can record its reason and
 * leave in a single return statement. No helper resets the code on success, so it is meaningful
 * only after a failure.
 */
#include "platform/errors.h"

#include <cerrno>

namespace platform {
namespace {

thread_local ErrorCode last_error = 0;

}  // namespace

ErrorCode get_last_error() { return last_error; }

void set_last_error(ErrorCode code) { last_error = code; }

// The context changes the result for EEXIST, EAGAIN and ECONNREFUSED. Under kPipeConnect a refused
// connection becomes ERROR_FILE_NOT_FOUND: with no listener behind the socket, the pipe does not
// exist for the client.
ErrorCode error_from_errno(int err, ErrnoContext context) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS_CODE;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return context == ErrnoContext::kCreateFile ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
    case EAGAIN:
      return context == ErrnoContext::kPipeConnect ? ERROR_PIPE_BUSY : ERROR_BUSY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EISDIR:
      return ERROR_DIRECTORY;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ENOTCONN:
      return ERROR_PIPE_NOT_CONNECTED;
    case ECONNREFUSED:
      return context == ErrnoContext::kPipeConnect ? ERROR_FILE_NOT_FOUND : ERROR_CONNECTION_REFUSED;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case EINVAL:
    case ESRCH:
      return ERROR_INVALID_PARAMETER;
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case ECANCELED:
      return ERROR_OPERATION_ABORTED;
    case EFAULT:
      return ERROR_NOACCESS;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EDEADLK:
      return ERROR_LOCK_VIOLATION;
    // Unlisted values still map to an error, so an unknown failure cannot read as success.
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// Reads errno on entry, so callers must make no other library call between the failure and this
// one.
bool fail_with_errno(ErrnoContext context) { return fail_with_errno_value(errno, context); }

bool fail_with_errno_value(int err, ErrnoContext context) {
  last_error = error_from_errno(err, context);
  return false;
}

bool fail_with(ErrorCode code) {
  last_error = code;
  return false;
}

}  // namespace platform
