// The control handler: stop and shutdown set the stop flag, nothing else
// does, and every control is answered without error.

#include <gtest/gtest.h>

#include "platform/scm.h"
#include "service/host.h"

namespace {

TEST(ControlHandler, StopAndShutdownRequestAStopAndNothingElseDoes) {
  struct Case {
    std::uint32_t control;
    bool stops;
  };
  const Case cases[] = {
      {platform::kServiceControlStop, true},
      {platform::kServiceControlShutdown, true},
      {platform::kServiceControlInterrogate, false},
      {2, false},  // pause
      {0x80, false},
  };
  for (const auto &c : cases) {
    service::STOP_REQUESTED.store(false);
    EXPECT_EQ(service::control_handler(c.control), 0u) << c.control;
    EXPECT_EQ(service::STOP_REQUESTED.load(), c.stops) << c.control;
  }
  service::STOP_REQUESTED.store(false);
}

}  // namespace
