#pragma once
// Results of the Windows-shaped calls of this layer: the value, or the
// Windows error code that GetLastError() would report for the failed call.
// The program above turns a code into its own text.

#include <cstdint>

#include "platform/errors.h"
#include "platform/expected.h"

namespace platform {

using Win32Error = Failure<ErrorCode>;

template <class T>
using Win32Result = Expected<T, ErrorCode>;

inline Win32Error win32_error(std::uint32_t code) { return Win32Error{code}; }

}  // namespace platform
