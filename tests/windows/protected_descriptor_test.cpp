// The owner and list rules of protected paths, on synthetic descriptors.

#include <gtest/gtest.h>

#include "platform/security.h"
#include "windows/protected_paths.h"

namespace {

using platform::Ace;
using platform::SecurityDescriptor;

// S-1-5-80 is the prefix of Windows service accounts, S-1-5-21 that of machine and domain
// accounts. Both SIDs are made up, so kService passes only in the rows that name it as the extra
// trusted account.
constexpr const char *kService = "S-1-5-80-1-2-3-4-5";
constexpr const char *kUser = "S-1-5-21-10-20-30-1000";
constexpr const char *kUntrustedOwner = "服务路径由不受信任账号拥有，请由管理员修复安装目录";
constexpr const char *kOrdinaryAccess = "普通账号仍可访问服务受保护数据或修改程序，请修复目录权限";
constexpr const char *kUnsupported = "服务目录包含不支持的访问控制项";

// Marks the list as present even when `dacl` is empty, so `{}` here means a list that grants
// nobody anything. Absent and null lists are made from this by changing one flag afterwards.
SecurityDescriptor owned_by(std::optional<std::string> owner, std::vector<Ace> dacl) {
  SecurityDescriptor d;
  d.owner = std::move(owner);
  d.dacl_present = true;
  d.dacl = std::move(dacl);
  return d;
}

// With `flags` left at 0 the entry applies to the object itself. The inherit-only row passes its
// flags explicitly.
Ace allow(const char *sid, std::uint32_t mask, std::uint8_t flags = 0) {
  return {platform::ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid};
}

TEST(ProtectedDescriptorTest, Rules) {
  // Both copies have the owner S-1-5-18, LocalSystem, and no entries, just like the "empty list"
  // row that passes. Only the flag differs: on Windows an absent or null list grants everyone full
  // access, and an empty one grants nobody.
  SecurityDescriptor no_list = owned_by("S-1-5-18", {});
  no_list.dacl_present = false;
  SecurityDescriptor null_list = owned_by("S-1-5-18", {});
  null_list.dacl_null = true;
  // Full control for LocalSystem, Administrators and the service. The list is acceptable only when
  // kService is passed as trusted; the row with an ordinary owner uses it to show that a good list
  // does not make up for a bad owner.
  const std::vector<Ace> full_for_trusted = {allow("S-1-5-18", platform::FILE_ALL_ACCESS),
                                             allow("S-1-5-32-544", platform::GENERIC_ALL),
                                             allow(kService, platform::FILE_ALL_ACCESS)};

  struct Case {
    const char *name;
    SecurityDescriptor descriptor;
    const char *trusted;
    const char *strict;      // expected text, "" for success
    const char *non_strict;  // expected text, "" for success
  };
  // A row's result follows from the entry's mask and the forbidden mask of the mode.
  // FILE_GENERIC_READ is 0x120089: with the strict mask 0xF00D01FF it shares 0x89 and fails, with
  // the non-strict 0x500D0156 it shares nothing and passes. READ_CONTROL with SYNCHRONIZE is
  // 0x120000, which meets neither mask, so it passes in both modes.
  const Case cases[] = {
      {"trusted owner, trusted entries", owned_by("S-1-5-32-544", full_for_trusted), kService, "", ""},
      {"empty list", owned_by("S-1-5-18", {}), "", "", ""},
      {"no owner", owned_by(std::nullopt, {}), kService, kUntrustedOwner, kUntrustedOwner},
      {"no list", no_list, kService, kUntrustedOwner, kUntrustedOwner},
      {"null list", null_list, kService, kUntrustedOwner, kUntrustedOwner},
      {"ordinary owner, flawless list", owned_by(kUser, full_for_trusted), kService, kUntrustedOwner,
       kUntrustedOwner},
      {"TrustedInstaller owner", owned_by(std::string(windows::TRUSTED_INSTALLER_SID), {}), "", "", ""},
      {"service owner, trusted", owned_by(kService, {}), kService, "", ""},
      {"service owner, nothing extra trusted", owned_by(kService, {}), "", kUntrustedOwner, kUntrustedOwner},
      {"service entry, nothing extra trusted",
       owned_by("S-1-5-18", {allow(kService, platform::FILE_ALL_ACCESS)}), "", kOrdinaryAccess,
       kOrdinaryAccess},
      {"Users may read", owned_by("S-1-5-18", {allow("S-1-5-32-545", platform::FILE_GENERIC_READ)}), kService,
       kOrdinaryAccess, ""},
      {"Users may write data", owned_by("S-1-5-18", {allow("S-1-5-32-545", platform::FILE_WRITE_DATA)}),
       kService, kOrdinaryAccess, kOrdinaryAccess},
      // Whoever may rewrite the list can grant itself anything: forbidden
      // in strict mode too.
      {"only WRITE_DAC", owned_by("S-1-5-18", {allow(kUser, platform::WRITE_DAC)}), kService, kOrdinaryAccess,
       kOrdinaryAccess},
      {"only WRITE_OWNER", owned_by("S-1-5-18", {allow(kUser, platform::WRITE_OWNER)}), kService,
       kOrdinaryAccess, kOrdinaryAccess},
      {"only DELETE", owned_by("S-1-5-18", {allow(kUser, platform::DELETE)}), kService, kOrdinaryAccess,
       kOrdinaryAccess},
      {"only READ_CONTROL and SYNCHRONIZE",
       owned_by("S-1-5-18", {allow(kUser, platform::READ_CONTROL | platform::SYNCHRONIZE)}), kService, "",
       ""},
      {"GENERIC_READ", owned_by("S-1-5-18", {allow("S-1-1-0", platform::GENERIC_READ)}), kService,
       kOrdinaryAccess, ""},
      {"inherit-only entry ignored",
       owned_by("S-1-5-18", {allow(kUser, platform::GENERIC_ALL,
                                   platform::INHERIT_ONLY_ACE | platform::OBJECT_INHERIT_ACE)}),
       kService, "", ""},
      {"deny entry ignored",
       owned_by("S-1-5-18", {{platform::ACCESS_DENIED_ACE_TYPE, 0, platform::GENERIC_ALL, kUser}}), kService,
       "", ""},
      {"allowed-object entry",
       owned_by("S-1-5-18",
                {{platform::ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, platform::READ_CONTROL, "S-1-5-18"}}),
       kService, kUnsupported, kUnsupported},
      {"allowed-callback entry",
       owned_by("S-1-5-18", {{platform::ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, 0, "S-1-5-18"}}), kService,
       kUnsupported, kUnsupported},
      {"inherit-only unsupported entry ignored",
       owned_by("S-1-5-18",
                {{platform::ACCESS_ALLOWED_CALLBACK_ACE_TYPE, platform::INHERIT_ONLY_ACE, 0, kUser}}),
       kService, "", ""},
      {"first failing entry decides",
       owned_by("S-1-5-18", {allow(kUser, platform::FILE_WRITE_DATA),
                             {platform::ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, 0, kUser}}),
       kService, kOrdinaryAccess, kOrdinaryAccess},
      {"unreadable entry SID", owned_by("S-1-5-18", {allow("S-1-5-", platform::FILE_READ_DATA)}), kService,
       "无法验证目录所有者", "无法验证目录所有者"},
      {"unreadable owner SID", owned_by("not a sid", {}), kService, "无法验证目录所有者",
       "无法验证目录所有者"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool strict : {true, false}) {
      auto status = windows::check_protected_descriptor(c.descriptor, c.trusted, strict);
      const std::string expected = strict ? c.strict : c.non_strict;
      // The error text is read only on failure, and success becomes "", so one comparison covers
      // both outcomes and a mismatch prints the text that came back.
      EXPECT_EQ(status ? std::string() : status.error(), expected) << (strict ? "strict" : "non-strict");
    }
  }
}

TEST(ProtectedDescriptorTest, MasksAndTrustedAccounts) {
  // Covers the rights that change something: GENERIC_ALL and GENERIC_WRITE (0x50000000), DELETE,
  // WRITE_DAC and WRITE_OWNER (0xD0000), and the file rights to write, append, delete children and
  // set attributes (0x156).
  EXPECT_EQ(windows::NON_STRICT_FORBIDDEN_MASK, 0x500D0156u);
  // Adds 0xA00000A9 to the mask above: generic read and execute, and the file rights to read or
  // execute. READ_CONTROL and SYNCHRONIZE stay out of both masks.
  EXPECT_EQ(windows::STRICT_FORBIDDEN_MASK, 0xF00D01FFu);
  EXPECT_TRUE(windows::is_trusted_sid("S-1-5-18", ""));
  EXPECT_TRUE(windows::is_trusted_sid("S-1-5-32-544", ""));
  EXPECT_TRUE(windows::is_trusted_sid(windows::TRUSTED_INSTALLER_SID, ""));
  // The two strings are equal, yet the answer must be no: an empty second argument means no extra
  // account, not that an empty SID is trusted.
  EXPECT_FALSE(windows::is_trusted_sid("", ""));
  EXPECT_FALSE(windows::is_trusted_sid(kService, ""));
  EXPECT_TRUE(windows::is_trusted_sid(kService, kService));
  // kService is a prefix of this SID, so a comparison by prefix would wrongly accept another
  // account.
  EXPECT_FALSE(windows::is_trusted_sid("S-1-5-80-1-2-3-4-50", kService));
}

}  // namespace
