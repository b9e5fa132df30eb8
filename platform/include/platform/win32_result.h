#pragma once
// Results of the Windows-shaped calls of this layer: the value, or the
// Windows error code that GetLastError() would report for the failed call.
// The program above turns a code into its own text.

#include <cassert>
#include <cstdint>
#include <utility>
#include <variant>

namespace platform {

struct Win32Error {
  std::uint32_t code = 0;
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

// The codes this layer reports. Named as Windows names them.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBadPipe = 230;
inline constexpr std::uint32_t kErrorPipeBusy = 231;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorServiceLogonFailed = 1069;

}  // namespace platform
