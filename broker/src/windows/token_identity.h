#pragma once
// Who a caller is: the identity of a token (user SID text and elevation), of
// this process and of a pipe client, and the token queries the installer's
// caller check uses (groups, session, elevation type, linked token).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/token.h"

namespace windows {

inline constexpr std::string_view SERVICE_ACCOUNT_NAME = "NT SERVICE\\VarkoBroker";

struct TokenIdentity {
  std::string sid;
  bool elevated = false;
};

// The information classes this program reads.
enum class TokenInformationClass : std::uint32_t {
  kUser = 1,
  kGroups = 2,
  kSessionId = 12,
  kElevationType = 18,
  kLinkedToken = 19,
  kElevation = 20,
};

// The content of one information class; only the member of the class asked
// for is filled.
struct TokenInformation {
  TokenInformationClass kind = TokenInformationClass::kUser;
  std::string user_sid;
  std::vector<platform::TokenGroup> groups;
  std::uint32_t value = 0;  // session id, elevation type, or elevation flag
  platform::Token linked;
};

common::Result<TokenInformation> token_information(const platform::Token &token, TokenInformationClass kind);
common::Result<TokenIdentity> token_identity(const platform::Token &token);
common::Result<TokenIdentity> process_identity();
// The identity of the process at the other end of a connected pipe
// instance (its native socket).
common::Result<TokenIdentity> pipe_client_identity(int connected_pipe);
// Whether the SID text is among the token's groups, compared byte for byte;
// group attributes (deny-only among them) are not looked at.
common::Result<bool> token_has_group(const platform::Token &token, std::string_view sid);
common::Result<std::uint32_t> token_session_id(const platform::Token &token);
common::Result<std::uint32_t> token_elevation_type(const platform::Token &token);
common::Result<platform::Token> linked_token(const platform::Token &token);
common::Result<std::string> service_account_sid();

}  // namespace windows
