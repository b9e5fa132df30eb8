#pragma once
// Turns an internal failure text into what the user and the installation
// log are told.

#include <string>
#include <string_view>

namespace installation::diagnostics {

struct FailureClass {
  std::string message;  // the user message
  std::string phase;
  std::string code;
};

// The first matching rule decides; the option matters only when no text rule
// matches. Never fails.
FailureClass classify_failure(std::string_view option, std::string_view error);

}  // namespace installation::diagnostics
