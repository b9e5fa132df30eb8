// Which accept failures the service rides out and which end its loop.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>

#include "service/service_pipe.h"

namespace {

// Passing trouble such as ECONNABORTED maps to Retry, a shortage of descriptors or memory to
// Exhausted, and a listener that cannot work to Failed.
TEST(AcceptErrors, PassingFailuresAreRetriedAndOthersAreFatal) {
  using S = service::ListeningPipe::AcceptState;
  const std::pair<int, S> cases[] = {
      {EAGAIN, S::NoClient},  {ECONNABORTED, S::Retry}, {EINTR, S::Retry},       {EPROTO, S::Retry},
      {EMFILE, S::Exhausted}, {ENFILE, S::Exhausted},   {ENOBUFS, S::Exhausted}, {ENOMEM, S::Exhausted},
      {EBADF, S::Failed},     {EINVAL, S::Failed},      {ENOTSOCK, S::Failed},
  };
  // The code is printed on a mismatch, since the cases share one assertion and a failure would not
  // otherwise name its errno.
  for (const auto &[code, state] : cases) {
    EXPECT_EQ(
        service::classify_accept_error(boost::system::error_code(code, boost::system::system_category())),
        state)
        << code;
  }
}

}  // namespace
