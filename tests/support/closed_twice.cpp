// Every test binary is linked with close() wrapped (see cmake/modules.cmake):
// when our code, Asio or a test closes a descriptor that is already closed,
// the test that did it fails. Such a second close is harmless only until
// another thread opens something under the same number in between; then it
// closes that instead (a review's host-key probe could have taken the pipe
// of a running session that way). Closes inside libssh and other shared
// libraries are not seen.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<unsigned> closed_twice{0};

class ClosedTwiceCheck : public ::testing::EmptyTestEventListener {
  unsigned before_ = 0;
  void OnTestStart(const ::testing::TestInfo &) override { before_ = closed_twice.load(); }
  void OnTestEnd(const ::testing::TestInfo &) override {
    const unsigned now = closed_twice.load();
    if (now != before_)
      ADD_FAILURE() << (now - before_) << " close() of a descriptor that was already closed";
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ClosedTwiceCheck);
  return true;
}();

}  // namespace

extern "C" int __real_close(int fd);

extern "C" int __wrap_close(int fd) {
  const int result = __real_close(fd);
  if (result != 0 && errno == EBADF && fd >= 0) closed_twice.fetch_add(1);
  return result;
}
