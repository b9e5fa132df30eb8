#pragma once
// Session ids, tickets, batch tickets and operation ids are UUID texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts the four text forms: 32 hexadecimal digits; hyphenated
  // (8-4-4-4-12); hyphenated in braces; hyphenated after "urn:uuid:".
  // Digits of either case; nothing else, no surrounding blanks.
  static std::optional<Uuid> parse(std::string_view text);

  // A random version-4 UUID from the system's cryptographic random source.
  static Uuid random_v4();

  // The 36-character lower-case hyphenated form.
  std::string to_string() const;

  friend bool operator==(const Uuid &, const Uuid &) = default;
};

inline bool is_uuid(std::string_view text) { return Uuid::parse(text).has_value(); }

// A new random ticket in its written form.
inline std::string new_ticket() { return Uuid::random_v4().to_string(); }

}  // namespace common
