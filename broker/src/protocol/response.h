#pragma once
// The service's answer to one request: a tagged enumeration under the key
// "status". Readers skip members that are not the alternative's own, so an
// older client keeps reading what a newer service adds.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "protocol/records.h"

namespace protocol {

namespace responses {
struct Ready {
  std::uint32_t version = 0;
  friend bool operator==(const Ready &, const Ready &) = default;
};
struct Profiles {
  std::vector<Profile> profiles;
  friend bool operator==(const Profiles &, const Profiles &) = default;
};
struct Staged {
  std::string ticket;
  friend bool operator==(const Staged &, const Staged &) = default;
};
// Owns its one review through a separate allocation, which keeps the
// other alternatives (and so every Response) small.
struct Review {
  std::unique_ptr<protocol::Review> review;

  Review() : review(std::make_unique<protocol::Review>()) {}
  explicit Review(protocol::Review r) : review(std::make_unique<protocol::Review>(std::move(r))) {}
  Review(const Review &other) : Review(*other.review) {}
  Review(Review &&) noexcept = default;
  Review &operator=(const Review &other) {
    if (this != &other) review = std::make_unique<protocol::Review>(*other.review);
    return *this;
  }
  Review &operator=(Review &&) noexcept = default;

  friend bool operator==(const Review &a, const Review &b) { return *a.review == *b.review; }
};
struct BatchReview {
  std::vector<protocol::Review> reviews;
  friend bool operator==(const BatchReview &, const BatchReview &) = default;
};
struct Complete {
  friend bool operator==(const Complete &, const Complete &) = default;
};
struct Connected {
  friend bool operator==(const Connected &, const Connected &) = default;
};
struct Error {
  std::string message;  // the user-facing text, passed on unchanged
  friend bool operator==(const Error &, const Error &) = default;
};
}  // namespace responses

struct Response {
  using Ready = responses::Ready;
  using Profiles = responses::Profiles;
  using Staged = responses::Staged;
  using Review = responses::Review;
  using BatchReview = responses::BatchReview;
  using Complete = responses::Complete;
  using Connected = responses::Connected;
  using Error = responses::Error;
  // The order is the alternative's index and must not change.
  using Variant = std::variant<Ready, Profiles, Staged, Review, BatchReview, Complete, Connected, Error>;

  Variant value;

  Response() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T &&> &&
      (!std::is_same_v<std::decay_t<T>, Response>)Response(T &&v)
      : value(std::forward<T>(v)) {}  // NOLINT

  // The JSON name under "status".
  std::string_view status() const;

  void serialize(Writer &out) const;
  static common::Result<Response> deserialize(const Value &value);

  friend bool operator==(const Response &, const Response &) = default;
};

}  // namespace protocol
