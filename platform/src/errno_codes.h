#pragma once
// The few errno translations the process, pipe and service code need.

#include <cerrno>
#include <cstdint>

#include "platform/win32_result.h"

namespace platform::detail {

inline std::uint32_t code_from_errno(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
    case ESRCH:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENAMETOOLONG:
      return kErrorInvalidName;
    case ENOEXEC:
      return 193;  // ERROR_BAD_EXE_FORMAT
    default:
      return kErrorInvalidParameter;
  }
}

inline Win32Error last_errno_error() { return Win32Error{code_from_errno(errno)}; }

}  // namespace platform::detail
