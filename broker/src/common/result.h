#pragma once
// Every operation of this system returns its value or exactly one owned,
// user-facing error text: the layer's Expected with a text as its error.

#include <string>
#include <utility>

#include "platform/expected.h"

namespace common {

// The error half of a Result: one fixed text, passed upward unchanged.
using Error = platform::Failure<std::string>;

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
using Result = platform::Expected<T, std::string>;

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace common

// Propagates the error of an expression of Result type, else yields nothing.
#define VARKO_TRY(expr)                                                       \
  do {                                                                        \
    auto varko_try_result_ = (expr);                                          \
    if (!varko_try_result_) return std::move(varko_try_result_).take_error(); \
  } while (false)
