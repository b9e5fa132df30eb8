#pragma once
// errno of a failed system call as the Windows code of the result types of
// the process, pipe and service code.

#include <cerrno>

#include "platform/errors.h"
#include "platform/win32_result.h"

namespace platform::detail {

inline ErrorCode code_from_errno(int error_number, ErrnoContext context = ErrnoContext::kGeneral) {
  return error_from_errno(error_number, context);
}

inline Win32Error last_errno_error(ErrnoContext context = ErrnoContext::kGeneral) {
  return Win32Error{error_from_errno(errno, context)};
}

}  // namespace platform::detail
