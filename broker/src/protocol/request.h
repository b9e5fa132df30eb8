#pragma once
// What a client asks of the service over one pipe connection: a tagged
// enumeration under the key "operation".

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/records.h"

namespace protocol {

namespace requests {
struct Status {
  friend bool operator==(const Status &, const Status &) = default;
};
struct BeginUpdate {
  std::uint64_t size = 0;  // package bytes that follow this request on the pipe
  std::string signature;   // minisign text
  friend bool operator==(const BeginUpdate &, const BeginUpdate &) = default;
};
struct ReleaseUpdate {
  std::string ticket;
  friend bool operator==(const ReleaseUpdate &, const ReleaseUpdate &) = default;
};
struct List {
  friend bool operator==(const List &, const List &) = default;
};
struct Connect {
  std::string id;
  std::string proxy;  // empty: direct connection
  friend bool operator==(const Connect &, const Connect &) = default;
};
struct Stage {
  Change change;
  std::string proxy;
  friend bool operator==(const Stage &, const Stage &) = default;
};
struct Batch {
  std::vector<std::string> tickets;
  friend bool operator==(const Batch &, const Batch &) = default;
};
struct Review {
  std::string ticket;
  friend bool operator==(const Review &, const Review &) = default;
};
struct Approve {
  std::string ticket;
  std::optional<Secrets> secrets;  // only when the change needs a secret
  friend bool operator==(const Approve &, const Approve &) = default;
};
struct Cancel {
  std::string ticket;
  friend bool operator==(const Cancel &, const Cancel &) = default;
};
struct StageImport {
  Target target;
  Secrets secrets;
  std::string proxy;
  friend bool operator==(const StageImport &, const StageImport &) = default;
};
struct CleanupComplete {
  std::string id;
  std::uint64_t revision = 0;
  friend bool operator==(const CleanupComplete &, const CleanupComplete &) = default;
};
}  // namespace requests

struct Request {
  using Status = requests::Status;
  using BeginUpdate = requests::BeginUpdate;
  using ReleaseUpdate = requests::ReleaseUpdate;
  using List = requests::List;
  using Connect = requests::Connect;
  using Stage = requests::Stage;
  using Batch = requests::Batch;
  using Review = requests::Review;
  using Approve = requests::Approve;
  using Cancel = requests::Cancel;
  using StageImport = requests::StageImport;
  using CleanupComplete = requests::CleanupComplete;
  // The order is the variant's index and must not change.
  using Variant = std::variant<Status, BeginUpdate, ReleaseUpdate, List, Connect, Stage, Batch, Review,
                               Approve, Cancel, StageImport, CleanupComplete>;

  Variant value;

  Request() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T &&> &&(!std::is_same_v<std::decay_t<T>, Request>)Request(T &&v)
      : value(std::forward<T>(v)) {}  // NOLINT

  // The JSON name under "operation".
  std::string_view operation() const;

  void serialize(Writer &out) const;
  static common::Result<Request> deserialize(const Value &value);

  friend bool operator==(const Request &, const Request &) = default;
};

}  // namespace protocol
