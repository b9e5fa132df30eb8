#pragma once
// A value or exactly one error: the shape of every call in this system that
// can fail (g++ 12 has no std::expected). One template for both kinds of
// error: the layer's Windows error code (platform::Win32Result) and the
// program's own error text (common::Result), which differ in nothing else.
// It lives here, at the bottom, because the layer must not depend on the
// program above it.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

// The error half of an Expected: one payload (a code, a text), passed
// upward unchanged. A type of its own, so that a value and an error of the
// same type never mix.
template <class Payload>
struct Failure {
  Payload payload{};
};

template <class T, class Payload>
class [[nodiscard]] Expected {
 public:
  using value_type = T;

  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}                 // NOLINT
  Expected(Failure<Payload> error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U>
  requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Expected> &&
           !std::is_same_v<std::decay_t<U>, Failure<Payload>> && !std::is_same_v<std::decay_t<U>, T>)
      Expected(U &&value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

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

  const Payload &error() const & {
    assert(!has_value());
    return std::get<1>(state_).payload;
  }
  Payload &&error() && {
    assert(!has_value());
    return std::move(std::get<1>(state_).payload);
  }
  // The error alone, to return it from a function of another value type.
  Failure<Payload> take_error() && { return Failure<Payload>{std::move(*this).error()}; }

 private:
  std::variant<T, Failure<Payload>> state_;
};

template <class Payload>
class [[nodiscard]] Expected<void, Payload> {
 public:
  using value_type = void;

  Expected() = default;
  Expected(Failure<Payload> error) : error_(std::move(error.payload)), failed_(true) {}  // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  const Payload &error() const & {
    assert(failed_);
    return error_;
  }
  Payload &&error() && {
    assert(failed_);
    return std::move(error_);
  }
  Failure<Payload> take_error() && { return Failure<Payload>{std::move(error_)}; }

 private:
  Payload error_{};
  bool failed_ = false;
};

}  // namespace platform
