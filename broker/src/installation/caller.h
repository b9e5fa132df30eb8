#pragma once
// The user an installer run acts for: the process that started the
// installer package, verified by its token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/token.h"
#include "windows/token_identity.h"

namespace installation {

enum class CallerMode { standard = 0, linkedStandard = 1, alwaysElevated = 2 };

std::string_view caller_mode_text(CallerMode mode);

struct CallerContext {
  windows::TokenIdentity identity;
  platform::Token token;  // the kept token
  std::uint32_t session = 0;
  CallerMode mode = CallerMode::standard;
  // The caller's desktop variables (display, language, runtime directory),
  // read from the verified process while it still ran; the desktop is
  // started with them.
  std::vector<std::string> desktop_environment;
};

// What the decision looks at, for the caller's token and its linked token.
struct TokenFacts {
  std::string user_sid;
  bool elevated = false;
  std::uint32_t session = 0;
  std::uint32_t elevation_type = 0;
  bool service_group = false;   // S-1-5-6
  bool administrators = false;  // S-1-5-32-544 (the caller's token only)
};

common::Result<CallerMode> check_caller_session(const TokenFacts &caller,
                                                const std::optional<TokenFacts> &linked,
                                                std::uint32_t own_session, std::uint32_t caller_session);

common::Result<CallerContext> verify_installer_caller(std::uint32_t pid);

}  // namespace installation
