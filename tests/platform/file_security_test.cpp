// File security read and written as descriptors: owner, group, mode bits and
// POSIX ACL entries, on real files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/accounts.h"
#include "platform/errors.h"
#include "platform/security.h"
#include "support/system_root.h"

namespace {

using test_support::TemporarySystemRoot;

// Compares security descriptors, flattened to text, with what real files carry. The fixture
// supplies a root and one service account; tests then change files either through the platform
// calls or directly with chmod, chown and ACL calls, and read them back by Windows path. Each
// entry prints as type, flags, mask and SID, and whole strings are compared, so the order of
// entries counts as well. Creating files owned by uid 0 and changing their group needs root.
std::string describe(const platform::SecurityDescriptor &d) {
  std::string text = "O:" + d.owner.value_or("-") + " G:" + d.group.value_or("-") + " D:";
  for (const auto &ace : d.dacl) {
    char entry[160];
    std::snprintf(entry, sizeof entry, "(%u;%u;0x%x;%s)", ace.type, ace.flags, ace.mask, ace.sid.c_str());
    text += entry;
  }
  return text;
}

class FileSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    // The account must exist before a descriptor naming its SID is applied, since the SID has to
    // map to a uid.
    ASSERT_TRUE(platform::allocate_virtual_account("VarkoBroker", &service_));
    ASSERT_TRUE(platform::virtual_account_sid("VarkoBroker", &service_sid_));
  }
  std::string native(std::string_view relative) {
    return root_.native("drives/C/ProgramData/" + std::string(relative));
  }
  std::string read(const char *windows_path) {
    platform::FileHandle handle;
    platform::SecurityDescriptor d;
    // Failure becomes a text that matches no expected descriptor, so callers need no separate
    // check.
    if (!platform::open_path(windows_path, &handle) || !platform::get_file_security(handle, &d))
      return "unreadable";
    return describe(d);
  }

  TemporarySystemRoot root_;
  platform::VirtualAccount service_;
  std::string service_sid_;
};

TEST_F(FileSecurityTest, ProtectedDirectoryRoundTrips) {
  platform::SecurityDescriptor d;
  ASSERT_TRUE(platform::convert_sddl_to_security_descriptor(
      "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + service_sid_ + ")", &d));
  ASSERT_TRUE(platform::create_directory_with_security("C:\\ProgramData\\Data", d));
  struct stat st;
  ASSERT_EQ(::stat(native("Data").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07, 0u);
  // Owner BA returns as S-1-5-18 because uid 0 reads as the system account, while gid 0 reads as
  // Administrators. Each inheritable grant comes back twice: flags 0 for the directory itself, and
  // 11 (object 1, container 2, inherit-only 8) for its default ACL, where S-1-3-0 and S-1-3-1
  // stand for the future owner and group.
  EXPECT_EQ(read("C:\\ProgramData\\Data"),
            "O:S-1-5-18 G:S-1-5-32-544 D:(0;0;0x1201ff;S-1-5-18)(0;0;0x1201ff;" + service_sid_ +
                ")(0;0;0x1201ff;S-1-5-32-544)(0;11;0x1201ff;S-1-3-0)(0;11;0x1201ff;" + service_sid_ +
                ")(0;11;0x1201ff;S-1-3-1)");

  // A file made inside inherits the service's entry, cut by its mode.
  int fd = ::open(native("Data/file").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0660);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Mode 0660 takes execute from the inherited rwx, leaving read 0x120089 and write 0x120116,
  // together 0x12019f.
  EXPECT_EQ(read("C:\\ProgramData\\Data\\file"),
            "O:S-1-5-18 G:S-1-5-32-544 D:(0;0;0x12019f;S-1-5-18)(0;0;0x12019f;" + service_sid_ +
                ")(0;0;0x12019f;S-1-5-32-544)");

  EXPECT_FALSE(platform::create_directory_with_security("C:\\ProgramData\\Data", d));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_ALREADY_EXISTS);
}

TEST_F(FileSecurityTest, ModeAndNamedEntriesMapToAllowEntries) {
  std::ofstream(native("plain")) << "x";
  ASSERT_EQ(::chown(native("plain").c_str(), 0, 1234), 0);
  ASSERT_EQ(::chmod(native("plain").c_str(), 0754), 0);
  // The digits of 0754 map one by one: 7 to 0x1201bf for the owner, 5 to 0x1200a9 for the group, 4
  // to 0x120089 for S-1-5-11. Gid 1234 appears under the Unix group prefix S-1-22-2.
  EXPECT_EQ(read("C:\\ProgramData\\plain"),
            "O:S-1-5-18 G:S-1-22-2-1234 "
            "D:(0;0;0x1201bf;S-1-5-18)(0;0;0x1200a9;S-1-22-2-1234)(0;0;0x120089;S-1-5-11)");

  // Named entries count only as far as the mask lets them.
  acl_t acl = acl_from_text("u::rw-,u:4321:rw-,g::rw-,g:99:rwx,m::r--,o::---");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(native("plain").c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  std::string user4321;
  ASSERT_TRUE(platform::sid_for_uid(4321, &user4321));
  // The mask r-- cuts rw- and rwx alike to 0x120089 for the named entries and the owning group.
  // The owner is not subject to it and keeps 0x12019f; others have no rights and get no entry.
  EXPECT_EQ(read("C:\\ProgramData\\plain"),
            "O:S-1-5-18 G:S-1-22-2-1234 D:(0;0;0x12019f;S-1-5-18)(0;0;0x120089;" + user4321 +
                ")(0;0;0x120089;S-1-22-2-1234)(0;0;0x120089;S-1-22-2-99)");
}

TEST_F(FileSecurityTest, RefusesWhatPosixAclsCannotSay) {
  std::ofstream(native("f")) << "x";
  platform::FileHandle handle;
  ASSERT_TRUE(platform::open_path("C:\\ProgramData\\f", &handle));
  // A deny entry has no POSIX counterpart, and another machine's SID has no uid here, whether as
  // grantee or as owner.
  for (const char *sddl : {"D:(D;;FA;;;AU)", "D:(A;;FA;;;S-1-5-21-1-2-3-1000)", "O:S-1-5-21-1-2-3-1000"}) {
    SCOPED_TRACE(sddl);
    platform::SecurityDescriptor d;
    // Each text is valid SDDL, so the refusal must come from applying it to the file.
    ASSERT_TRUE(platform::convert_sddl_to_security_descriptor(sddl, &d));
    EXPECT_FALSE(platform::set_file_security(handle, d));
  }
  struct stat st;
  ASSERT_EQ(::stat(native("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
