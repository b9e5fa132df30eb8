#pragma once
// Results of the Windows-shaped calls of this layer: the value, or the
// Windows error code that GetLastError() would report for the failed call.
// The program above turns a code into its own text.

#include <cassert>
#include <cstdint>
#include <utility>
#include <variant>

#include "platform/errors.h"

namespace platform {

struct Win32Error {
  ErrorCode code = 0;
};

template <class T>
class [[nodiscard]] Win32Result {
 public:
  Win32Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Win32Result(Win32Error error) : state_(std::in_place_index<1>, error) {}    // NOLINT

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T &value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T &value() const & {
    assert(has_value());
    return std::get<0>(state_);
  }
  T &&value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }
  std::uint32_t error() const {
    assert(!has_value());
    return std::get<1>(state_).code;
  }

 private:
  std::variant<T, Win32Error> state_;
};

template <>
class [[nodiscard]] Win32Result<void> {
 public:
  Win32Result() = default;
  Win32Result(Win32Error error) : code_(error.code), failed_(true) {}  // NOLINT
  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  std::uint32_t error() const {
    assert(failed_);
    return code_;
  }

 private:
  std::uint32_t code_ = 0;
  bool failed_ = false;
};

inline Win32Error win32_error(std::uint32_t code) { return Win32Error{code}; }

}  // namespace platform
