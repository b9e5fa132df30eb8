#pragma once
// The records shared by the pipe messages and the sealed credential record.
// Writers append compact JSON with every key in declared order; readers
// take one parsed JSON value and build the whole record or fail.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "protocol/record_reader.h"

namespace protocol {

using common::json::Writer;

// The fields of the records that a sealed record holds too, for both of
// their readers (records.cpp, record_stream.cpp).
inline constexpr std::array<FieldSpec, 5> kTargetFields{
    {{"id"}, {"host"}, {"port"}, {"username"}, {"privateKey"}}};
inline constexpr OtherKeys kTargetOtherKeys = OtherKeys::Refuse;
inline constexpr std::array<FieldSpec, 2> kSecretsFields{{{"password"}, {"privateKey"}}};
inline constexpr OtherKeys kSecretsOtherKeys = OtherKeys::Refuse;
inline constexpr std::array<FieldSpec, 4> kProfileFields{
    {{"target"}, {"revision"}, {"hostKey"}, {"cleanupPending"}}};
inline constexpr OtherKeys kProfileOtherKeys = OtherKeys::Skip;

// Where and as whom a session connects.
struct Target {
  std::string id;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  bool privateKey = false;  // log in with a key whose passphrase is Secrets::password

  void serialize(Writer &out) const;
  static common::Result<Target> deserialize_from_content(const Value &value);
  // null gives an absent target.
  static common::Result<std::optional<Target>> deserialize_optional_from_content(const Value &value);

  friend bool operator==(const Target &, const Target &) = default;
};

// The secret material of a session. Both texts live in wiped storage; a
// reading that fails part-way releases (and so wipes) what it had read.
struct Secrets {
  common::SecretString password;  // the password, or the private key's passphrase
  common::SecretString privateKey;

  Secrets() = default;
  Secrets(common::SecretString password_text, common::SecretString key_text)
      : password(std::move(password_text)), privateKey(std::move(key_text)) {}
  Secrets(const Secrets &) = default;
  Secrets(Secrets &&) noexcept = default;
  Secrets &operator=(const Secrets &) = default;
  Secrets &operator=(Secrets &&) noexcept = default;
  // The password goes first, then the key (members would die the other way round).
  ~Secrets() {
    password.wipe();
    privateKey.wipe();
  }

  void serialize(Writer &out) const;
  static common::Result<Secrets> deserialize_from_content(const Value &value);

  friend bool operator==(const Secrets &a, const Secrets &b) {
    return a.password == b.password && a.privateKey == b.privateKey;
  }
};

// A held session as listed to its owner and as kept in the sealed record.
struct Profile {
  Target target;
  std::uint64_t revision = 0;
  std::string hostKey;  // OpenSSH public-key text, not a fingerprint
  bool cleanupPending = false;

  void serialize(Writer &out) const;
  static common::Result<Profile> deserialize_from_content(const Value &value);

  friend bool operator==(const Profile &, const Profile &) = default;
};

// The variants of a Change (declared outside it so that they are complete
// before the variant that holds them).
struct ConfigureChange {
  Target target;
  bool replace_secret = false;
  friend bool operator==(const ConfigureChange &, const ConfigureChange &) = default;
};
struct DeleteChange {
  std::string id;
  friend bool operator==(const DeleteChange &, const DeleteChange &) = default;
};
struct TrustChange {
  std::string id;
  friend bool operator==(const TrustChange &, const TrustChange &) = default;
};

// One requested change of one session, tagged by "kind".
struct Change {
  using Configure = ConfigureChange;
  using Delete = DeleteChange;
  using Trust = TrustChange;
  using Variant = std::variant<Configure, Delete, Trust>;

  Variant value;

  Change() = default;
  Change(Variant v) : value(std::move(v)) {}    // NOLINT
  Change(Configure v) : value(std::move(v)) {}  // NOLINT
  Change(Delete v) : value(std::move(v)) {}     // NOLINT
  Change(Trust v) : value(std::move(v)) {}      // NOLINT

  void serialize(Writer &out) const;
  static common::Result<Change> deserialize_from_content(const Value &value);
  // The variant's position (0 configure, 1 delete, 2 trust) from its name or number.
  static common::Result<std::size_t> deserialize_kind(const Value &tag);
  static common::Result<Change> deserialize_configure(const FieldSource &fields);
  static common::Result<Change> deserialize_delete(const FieldSource &fields);
  static common::Result<Change> deserialize_trust(const FieldSource &fields);

  friend bool operator==(const Change &, const Change &) = default;
};

// What an approver is shown for one ticket.
struct Review {
  std::optional<Target> target;  // absent for a delete change
  std::string ownerSid;
  Change change;
  std::uint64_t revision = 0;
  std::string oldFingerprint;
  std::string fingerprint;
  bool needsSecret = false;
  bool import = false;

  void serialize(Writer &out) const;
  static common::Result<Review> deserialize_from_content(const Value &value);

  friend bool operator==(const Review &, const Review &) = default;
};

}  // namespace protocol
