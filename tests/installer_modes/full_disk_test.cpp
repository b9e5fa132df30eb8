// An upgrade on a full disk: the system root on a small file system of its
// own, filled up to a few levels before the upgrade starts. The upgrade
// fails, but the old service answers again: at once when the deploy could
// start it, otherwise after a recovery once there is space again; and
// nothing the failed upgrade wrote for itself stays to fill the disk.
//
// The file system is mounted in a mount namespace of this test's own, so
// that it cannot outlive the test's processes.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crash_machine.h"

namespace installer_test {
namespace {

// What is left free when the upgrade starts, besides `kilobytes`: nothing,
// or the size of some of the files the upgrade copies aside first (the
// desktop program and half the service program; all three), so that it
// runs out of space in the middle of its rollback copies or just after.
struct Level {
  const char *name;
  std::uint64_t kilobytes;
  bool half_the_service;
  bool all_copies;
};

void PrintTo(const Level &level, std::ostream *out) { *out << level.name; }

class FullDiskTest : public CrashMachine, public ::testing::WithParamInterface<Level> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // What the root holds so far moves onto the small file system, which
    // then takes the root's place.
    char scratch[] = "/run/varko-test-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    ASSERT_EQ(::mount("tmpfs", scratch, "tmpfs", MS_NOSUID | MS_NODEV, "size=40m,mode=0755"), 0)
        << std::strerror(errno);
    mounted_ = root_.path();
    bool copied = test_support::run_command({"/bin/cp", "-a", root_.path() + "/.", scratch}) == 0;
    bool moved = copied && ::mount(scratch, root_.path().c_str(), nullptr, MS_MOVE, nullptr) == 0;
    if (!moved) ::umount2(scratch, MNT_DETACH);
    ::rmdir(scratch);
    ASSERT_TRUE(moved) << std::strerror(errno);
    CrashMachine::SetUp();
  }

  void TearDown() override {
    CrashMachine::TearDown();
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }

  std::uint64_t free_bytes() const {
    struct statvfs info {};
    EXPECT_EQ(::statvfs(root_.path().c_str(), &info), 0);
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  }

  std::uint64_t size_of(const std::string &native) const {
    struct stat info {};
    EXPECT_EQ(::stat(native.c_str(), &info), 0) << native;
    return static_cast<std::uint64_t>(info.st_size);
  }

  // Takes all the free space but `left`.
  void fill_leaving(std::uint64_t left) {
    const std::uint64_t free = free_bytes();
    ASSERT_GT(free, left);
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    int allocated = ::posix_fallocate(fd, 0, static_cast<off_t>(free - left));
    ::close(fd);
    ASSERT_EQ(allocated, 0) << std::strerror(allocated);
  }

  std::string filler() const { return root_.native("filler"); }

  std::string mounted_;
};

TEST_P(FullDiskTest, AFailedUpgradeLeavesTheOldServiceAndNothingElse) {
  const Level level = GetParam();
  auto installed = run(stage_program("a"), deploy_args());
  ASSERT_EQ(installed.exit_code, 0) << installed.standard_error;
  const std::string staging = stage_program("b", "newer build");
  const Snapshot old = snapshot();
  std::uint64_t left = level.kilobytes * 1024;
  const std::string program = program_directory() + "/";
  if (level.half_the_service)
    left += size_of(c("Apps/Varko/varko.exe")) + size_of(program + "varko-broker.exe") / 2;
  if (level.all_copies)
    left += size_of(c("Apps/Varko/varko.exe")) + size_of(program + "varko-broker.exe") +
            size_of(program + "uninstall.exe");
  fill_leaving(left);

  auto failed = run(staging, deploy_args());
  SCOPED_TRACE("the upgrade said: " + failed.standard_error);
  EXPECT_EQ(failed.exit_code, 1);
  const bool service_left_down = failed.standard_error.find("恢复原服务失败") != std::string::npos ||
                                 failed.standard_error.find("自动恢复失败") != std::string::npos;
  // Whatever the deploy could start again answers with the disk still full.
  if (!service_left_down) {
    EXPECT_TRUE(service_answers()) << failed.standard_error;
  }
  ASSERT_EQ(::unlink(filler().c_str()), 0);
  if (service_left_down) {
    auto recovered = run(staging, {"--recover-installation"});
    EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
  }
  EXPECT_TRUE(service_answers()) << failed.standard_error;
  const Snapshot state = snapshot();
  EXPECT_EQ(state, old) << CrashMachine::differences(state, old);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Upgrade, FullDiskTest,
                         ::testing::Values(Level{"NothingFree", 0, false, false},
                                           Level{"SixtyFourKilobytesFree", 64, false, false},
                                           Level{"RoomForHalfTheCopies", 0, true, false},
                                           Level{"RoomForTheCopiesOnly", 64, false, true}),
                         [](const ::testing::TestParamInfo<Level> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace installer_test
