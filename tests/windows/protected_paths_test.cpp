// Protected directories on real files: what a spoilt tree fails with, in
// strict and non-strict mode, and that the walk never follows a link or
// opens a FIFO.

#include "windows/protected_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/accounts.h"
#include "support/system_root.h"

// What happens between the walk's listing of a directory and its opening of
// an entry (see EntryGoneAfterTheListing).
std::function<void(const std::string &name)> g_before_entry_open;

namespace windows::detail {
// The test supplies this definition, and the tree walk calls it with the bare entry name before
// opening the entry. The check for an empty function is needed because calling an empty
// std::function throws, and the other tests leave the hook unset.
void tree_entry_seam(const std::string &name) {
  if (g_before_entry_open) g_before_entry_open(name);
}
}  // namespace windows::detail

namespace {

using test_support::TemporarySystemRoot;

constexpr const char *kUntrustedOwner = "服务路径由不受信任账号拥有，请由管理员修复安装目录";
constexpr const char *kOrdinaryAccess = "普通账号仍可访问服务受保护数据或修改程序，请修复目录权限";
// Also the expected text for FIFOs, sockets and devices, not just for links.
constexpr const char *kLinks = "服务路径不能包含重解析点或硬链接";

// Turns success into "", so that a single EXPECT_EQ states either outcome and shows the error text
// when it differs.
std::string text_of(const common::Status &status) { return status ? std::string() : status.error(); }

class ProtectedPathsTest : public ::testing::Test {
 protected:
  // The account is allocated before its SID is asked for. A failed assertion here makes GoogleTest
  // skip the test body, so the tests can rely on a usable root and a filled service_sid_.
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    platform::VirtualAccount account;
    ASSERT_TRUE(platform::allocate_virtual_account("VarkoBroker", &account));
    ASSERT_TRUE(platform::virtual_account_sid("VarkoBroker", &service_sid_));
  }
  // Gives the real file behind a path under C:\ProgramData: "VarkoBroker/open" here is
  // C:\ProgramData\VarkoBroker\open to the code under test. Tests spoil files through this form
  // and verify them through the Windows one.
  std::string native(const std::string &relative) { return root_.native("drives/C/ProgramData/" + relative); }
  void write_file(const std::string &relative, mode_t mode) {
    // O_EXCL makes a leftover file an error instead of reusing it with its old mode. The umask may
    // cut the mode given here, so fchmod sets it again: under umask 022, 0602 would otherwise
    // become 0600 and the case would test nothing.
    int fd = ::open(native(relative).c_str(), O_CREAT | O_WRONLY | O_EXCL, mode);
    ASSERT_GE(fd, 0) << relative;
    ::fchmod(fd, mode);
    ::close(fd);
  }

  TemporarySystemRoot root_;
  std::string service_sid_;
};

TEST_F(ProtectedPathsTest, CreatedDirectoryPassesAndIsKeptOnSecondCreation) {
  const char *path = "C:\\ProgramData\\VarkoBroker";
  ASSERT_EQ(text_of(windows::create_protected_directory(path, service_sid_)), "");
  EXPECT_EQ(text_of(windows::verify_protected_tree(path, service_sid_, true)), "");
  write_file("VarkoBroker/credentials.v1.db", 0600);
  // The same directory in another letter case must be found, not created a second time. The
  // database file written before must still be there afterwards.
  ASSERT_EQ(text_of(windows::create_protected_directory("c:\\programdata\\varkobroker", service_sid_)), "");
  struct stat st;
  EXPECT_EQ(::stat(native("VarkoBroker/credentials.v1.db").c_str(), &st), 0);

  // An existing directory is verified as it is, never repaired.
  ASSERT_EQ(::chmod(native("VarkoBroker").c_str(), 0755), 0);
  // 0755 lets others read and search but not write, so this refusal is the one strict mode gives.
  EXPECT_EQ(text_of(windows::create_protected_directory(path, service_sid_)), kOrdinaryAccess);
  // Only the last component may be created; a missing parent is an error.
  EXPECT_EQ(text_of(windows::create_protected_directory("C:\\ProgramData\\missing\\dir", service_sid_)),
            "无法创建受保护服务目录");
  // 1337 is ERROR_INVALID_SID: an empty account cannot be put into a descriptor.
  EXPECT_EQ(text_of(windows::create_protected_directory("C:\\ProgramData\\other", "")),
            "无法创建安全描述符（Windows 错误 1337）");
}

TEST_F(ProtectedPathsTest, SpoiltTrees) {
  // Lies outside the C: drive tree and is open to everyone, so a walk that followed the link would
  // meet this directory's permissions instead of stopping at the link. The chmod undoes what the
  // umask took from mkdir.
  const std::string outside = root_.native("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0777), 0);
  struct Case {
    const char *name;
    // An ASSERT inside the function returns from that function only; the loop still goes on to
    // verify the directory.
    std::function<void(const std::string &dir)> spoil;  // dir: the case's relative directory
    const char *strict;
    const char *non_strict;
  };
  const Case cases[] = {
      {"untouched", [](const std::string &) {}, "", ""},
      {"private file", [&](const std::string &d) { write_file(d + "/db", 0600); }, "", ""},
      {"file others may read", [&](const std::string &d) { write_file(d + "/db", 0644); }, kOrdinaryAccess,
       ""},
      {"file others may write", [&](const std::string &d) { write_file(d + "/db", 0602); }, kOrdinaryAccess,
       kOrdinaryAccess},
      {"file owned by an ordinary user",
       [&](const std::string &d) {
         write_file(d + "/db", 0600);
         // Giving a file to another user needs root privileges. The mode stays 0600, so the owner
         // is the only thing wrong.
         ASSERT_EQ(::chown(native(d + "/db").c_str(), 4321, 0), 0);
       },
       kUntrustedOwner, kUntrustedOwner},
      {"subdirectory its group may write",
       [&](const std::string &d) {
         ASSERT_EQ(::mkdir(native(d + "/sub").c_str(), 0700), 0);
         ASSERT_EQ(::chown(native(d + "/sub").c_str(), 0, 1234), 0);
         // Set after the group is changed, and by chmod so that the umask cannot remove the
         // group's write bit that this case is about.
         ASSERT_EQ(::chmod(native(d + "/sub").c_str(), 0770), 0);
       },
       kOrdinaryAccess, kOrdinaryAccess},
      {"named ACL entry that may read",
       [&](const std::string &d) {
         write_file(d + "/db", 0600);
         // The mask is r--, so user 4321 really gets r-- & r-- = r--: reading fails strict mode
         // only.
         acl_t acl = acl_from_text("u::rw-,u:4321:r--,g::---,m::r--,o::---");
         ASSERT_EQ(acl_set_file(native(d + "/db").c_str(), ACL_TYPE_ACCESS, acl), 0);
         acl_free(acl);
       },
       kOrdinaryAccess, ""},
      {"named ACL entry cut away by the mask",
       [&](const std::string &d) {
         write_file(d + "/db", 0600);
         // Here the entry says rw- but the mask is ---, so rw- & --- leaves nothing and the file
         // counts as private.
         acl_t acl = acl_from_text("u::rw-,u:4321:rw-,g::---,m::---,o::---");
         ASSERT_EQ(acl_set_file(native(d + "/db").c_str(), ACL_TYPE_ACCESS, acl), 0);
         acl_free(acl);
       },
       "", ""},
      {"symbolic link to an open directory",
       [&](const std::string &d) {
         ASSERT_EQ(::mkdir(native(d + "/sub").c_str(), 0700), 0);
         // Placed one level down, so the walk has to find it while descending and not at the top.
         ASSERT_EQ(::symlink(outside.c_str(), native(d + "/sub/link").c_str()), 0);
       },
       kLinks, kLinks},
      {"second hard link",
       [&](const std::string &d) {
         write_file(d + "/db", 0600);
         // Both names now have a link count of 2, so whichever the walk reaches first is refused.
         ASSERT_EQ(::link(native(d + "/db").c_str(), native(d + "/db2").c_str()), 0);
       },
       kLinks, kLinks},
      // Opened for data, these block or reach a device: no protection
      // makes them a file the service may keep.
      {"private FIFO",
       [&](const std::string &d) { ASSERT_EQ(::mkfifo(native(d + "/fifo").c_str(), 0600), 0); }, kLinks,
       kLinks},
      {"FIFO named as the database's journal, deeper down",
       [&](const std::string &d) {
         ASSERT_EQ(::mkdir(native(d + "/a").c_str(), 0700), 0);
         // Neither a depth of one directory nor the name of a file that the service would expect
         // exempts the FIFO.
         ASSERT_EQ(::mkfifo(native(d + "/a/credentials.v1.db-journal").c_str(), 0600), 0);
       },
       kLinks, kLinks},
      {"FIFO anyone may write",
       [&](const std::string &d) {
         ASSERT_EQ(::mkfifo(native(d + "/fifo").c_str(), 0600), 0);
         // Mode 0666 alone would give kOrdinaryAccess. Expecting kLinks fixes the order: the kind
         // of file is judged before its permissions.
         ASSERT_EQ(::chmod(native(d + "/fifo").c_str(), 0666), 0);
       },
       kLinks, kLinks},
      {"private character device",
       [&](const std::string &d) {
         ASSERT_EQ(::mknod(native(d + "/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
       },
       kLinks, kLinks},
      {"private socket",
       [&](const std::string &d) {
         // mknod makes the socket node without any process bound to it, so nothing has to be kept
         // running or closed.
         ASSERT_EQ(::mknod(native(d + "/socket").c_str(), S_IFSOCK | 0600, 0), 0);
       },
       kLinks, kLinks},
      {"deep file others may read",
       [&](const std::string &d) {
         ASSERT_EQ(::mkdir(native(d + "/a").c_str(), 0700), 0);
         ASSERT_EQ(::mkdir(native(d + "/a/b").c_str(), 0700), 0);
         write_file(d + "/a/b/c", 0604);
       },
       kOrdinaryAccess, ""},
  };
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so what one spoils cannot affect the next.
    const std::string dir = "case" + std::to_string(index++);
    const std::string path = "C:\\ProgramData\\" + dir;
    ASSERT_EQ(text_of(windows::create_protected_directory(path, service_sid_)), "");
    c.spoil(dir);
    // Both modes look at the same spoilt tree, one after the other, so verification must leave it
    // unchanged.
    EXPECT_EQ(text_of(windows::verify_protected_tree(path, service_sid_, true)), c.strict);
    EXPECT_EQ(text_of(windows::verify_protected_tree(path, service_sid_, false)), c.non_strict);
  }
}

// An entry gone between the listing and its opening is a path that cannot
// be verified, in either mode.
TEST_F(ProtectedPathsTest, EntryGoneAfterTheListing) {
  const char *path = "C:\\ProgramData\\VarkoBroker";
  ASSERT_EQ(text_of(windows::create_protected_directory(path, service_sid_)), "");
  write_file("VarkoBroker/credentials.v1.db", 0600);
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict);
    // Written anew in each round, because the hook removed it in the round before.
    write_file("VarkoBroker/credentials.v1.db-journal", 0600);
    // Removes the journal once the walk has already listed it; other names pass through untouched,
    // so the failure can come only from the vanished entry.
    g_before_entry_open = [&](const std::string &name) {
      if (name == "credentials.v1.db-journal") ::unlink(native("VarkoBroker/" + name).c_str());
    };
    EXPECT_EQ(text_of(windows::verify_protected_tree(path, service_sid_, strict)), "无法验证受保护路径");
    // The hook holds references into this test and must not outlive it. With it cleared, the
    // second walk passes, which shows that the failure came from the race and not from the state
    // of the directory.
    g_before_entry_open = nullptr;
    EXPECT_EQ(text_of(windows::verify_protected_tree(path, service_sid_, strict)), "");
  }
}

TEST_F(ProtectedPathsTest, SinglePathsAndMissingPaths) {
  ASSERT_EQ(text_of(windows::create_protected_directory("C:\\ProgramData\\VarkoBroker", service_sid_)), "");
  write_file("VarkoBroker/open", 0644);
  // The path alone passes; its tree does not.
  EXPECT_EQ(text_of(windows::verify_protected_path("C:\\ProgramData\\VarkoBroker", service_sid_, true)), "");
  EXPECT_EQ(text_of(windows::verify_protected_tree("C:\\ProgramData\\VarkoBroker", service_sid_, true)),
            kOrdinaryAccess);
  // Without the service account trusted, its own entry is an ordinary one.
  EXPECT_EQ(text_of(windows::verify_protected_path("C:\\ProgramData\\VarkoBroker", "", true)),
            kOrdinaryAccess);
  EXPECT_EQ(text_of(windows::verify_protected_tree("C:\\ProgramData\\absent", service_sid_, true)),
            "无法验证受保护路径");
  // Text that is no Windows path gives the same error as a missing path.
  EXPECT_EQ(text_of(windows::verify_protected_path("not a path", service_sid_, true)), "无法验证受保护路径");

  // A link on the way to the path is not followed either.
  ASSERT_EQ(::symlink(native("VarkoBroker").c_str(), native("alias").c_str()), 0);
  // The link is a middle component here, so the path cannot be reached at all. In the next check
  // it is the last component, is reached itself, and is named as a link.
  EXPECT_EQ(text_of(windows::verify_protected_path("C:\\ProgramData\\alias\\open", service_sid_, false)),
            "无法验证受保护路径");
  EXPECT_EQ(text_of(windows::verify_protected_path("C:\\ProgramData\\alias", service_sid_, false)), kLinks);
}

}  // namespace
