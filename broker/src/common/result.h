#pragma once
// Every operation of this system returns its value or exactly one owned,
// user-facing error text. g++ 12 has no std::expected, hence this type.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

// The error half of a Result: one fixed text, passed upward unchanged.
struct Error {
  std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, T>)
  Result(U &&value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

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
  T &&operator*() && { return std::move(*this).value(); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }

  const std::string &error() const & {
    assert(!has_value());
    return std::get<1>(state_).text;
  }
  std::string &&error() && {
    assert(!has_value());
    return std::move(std::get<1>(state_).text);
  }
  // The error as an Error, to return it from a function of another Result type.
  Error take_error() && { return Error{std::move(*this).error()}; }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error.text)), failed_(true) {}  // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  const std::string &error() const & {
    assert(failed_);
    return error_;
  }
  std::string &&error() && {
    assert(failed_);
    return std::move(error_);
  }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace common

// Propagates the error of an expression of Result type, else yields nothing.
#define VARKO_TRY(expr)                                    \
  do {                                                     \
    auto varko_try_result_ = (expr);                       \
    if (!varko_try_result_) return std::move(varko_try_result_).take_error(); \
  } while (false)
