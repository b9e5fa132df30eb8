// The SDDL subset the program writes, and what it refuses.

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/security.h"

namespace {

using platform::Ace;
using platform::SecurityDescriptor;

// Turns a list into one comparable string, in list order and without separators. Type and flags
// are decimal and the mask is hexadecimal, so an allow entry with flags 3 reads
// "(0;3;0x1f01ff;S-1-5-18)". An empty list gives an empty string.
std::string describe(const std::vector<Ace> &list) {
  std::string text;
  for (const Ace &ace : list) {
    char entry[128];
    std::snprintf(entry, sizeof entry, "(%u;%u;0x%x;%s)", ace.type, ace.flags, ace.mask, ace.sid.c_str());
    text += entry;
  }
  return text;
}

// Parses whole descriptors and checks every part. An empty owner or group in the table means the
// text has none, and all of the texts have a D: part, so a DACL must be reported as present even
// when it holds no entries.
TEST(SddlTest, ParsesTheProgramsDescriptors) {
  struct Case {
    const char *sddl;
    const char *owner;
    const char *group;
    bool dacl_protected;
    const char *dacl;
    const char *sacl;
  };
  const std::string service = "S-1-5-80-1-2-3-4-5";
  // Flags add up: OI (1) and CI (2) give 3, CI and IO (8) give 10, and NP is 4. FRFW joins
  // 0x120089 and 0x120116 into 0x12019f, and decimal 1179817 is 0x1200a9. P sets dacl_protected;
  // AI does not.
  const Case cases[] = {
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-5-80-1-2-3-4-5)(A;;0x12019b;;;AU)S:(ML;;NW;;;ME)", "", "",
       true,
       "(0;0;0x10000000;S-1-5-18)(0;0;0x10000000;S-1-5-32-544)(0;0;0x10000000;S-1-5-80-1-2-3-4-5)"
       "(0;0;0x12019b;S-1-5-11)",
       "(17;0;0x1;S-1-16-8192)"},
      {"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-80-1-2-3-4-5)", "S-1-5-32-544",
       "S-1-5-32-544", true,
       "(0;3;0x1f01ff;S-1-5-18)(0;3;0x1f01ff;S-1-5-32-544)(0;3;0x1f01ff;S-1-5-80-1-2-3-4-5)", ""},
      {"O:SYD:AI(D;CIIO;FRFW;;;BU)(A;NP;1179817;;;WD)", "S-1-5-18", "", false,
       "(1;10;0x12019f;S-1-5-32-545)(0;4;0x1200a9;S-1-1-0)", ""},
      {"D:", "", "", false, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sddl);
    SecurityDescriptor d;
    ASSERT_TRUE(platform::convert_sddl_to_security_descriptor(c.sddl, &d));
    // value_or folds a missing owner into the empty string, which lets the table use plain
    // strings.
    EXPECT_EQ(d.owner.value_or(""), c.owner);
    EXPECT_EQ(d.group.value_or(""), c.group);
    EXPECT_TRUE(d.dacl_present);
    EXPECT_FALSE(d.dacl_null);
    EXPECT_EQ(d.dacl_protected, c.dacl_protected);
    EXPECT_EQ(describe(d.dacl), c.dacl);
    EXPECT_EQ(describe(d.sacl), c.sacl);
  }
}

// Every right abbreviation of the SDDL rights table, and numbers as Windows
// reads them (a leading 0x is hexadecimal, a leading 0 octal), against the
// masks Windows gives them.
TEST(SddlTest, RightsReadAsWindowsReadsThem) {
  struct Case {
    const char *rights;
    std::uint32_t mask;
  };
  // Abbreviations in a row are joined with OR: CCLCSWRPWPDTLOCR gives 0x1FD and RC adds 0x20000,
  // hence 0x201FD. The meaning depends on the field: WD here is a right, 0x40000, while as a
  // trustee it is S-1-1-0. Several names share a mask, such as DC and NR with 0x2, so a mask
  // cannot be turned back into one sure abbreviation.
  const Case cases[] = {
      // Generic rights.
      {"GA", 0x10000000},
      {"GR", 0x80000000},
      {"GW", 0x40000000},
      {"GX", 0x20000000},
      // Standard rights.
      {"RC", 0x00020000},
      {"SD", 0x00010000},
      {"WD", 0x00040000},
      {"WO", 0x00080000},
      // Object rights, which service objects use: query config, change
      // config, query status, enumerate dependents, start, stop, pause,
      // interrogate, user-defined control.
      {"CC", 0x1},
      {"DC", 0x2},
      {"LC", 0x4},
      {"SW", 0x8},
      {"RP", 0x10},
      {"WP", 0x20},
      {"DT", 0x40},
      {"LO", 0x80},
      {"CR", 0x100},
      // File rights.
      {"FA", 0x001F01FF},
      {"FR", 0x00120089},
      {"FW", 0x00120116},
      {"FX", 0x001200A0},
      // Registry key rights.
      {"KA", 0x000F003F},
      {"KR", 0x00020019},
      {"KW", 0x00020006},
      {"KX", 0x00020019},
      // Mandatory label rights.
      {"NR", 0x2},
      {"NW", 0x1},
      {"NX", 0x4},
      // Combined, as service descriptors write them.
      {"CCLCSWRPWPDTLOCRRC", 0x000201FD},
      {"CCDCLCSWRPWPDTLOCRSDRCWDWO", 0x000F01FF},
      {"GRGX", 0xA0000000},
      // Numbers.
      {"0x12019b", 0x12019B},
      {"0X1F01FF", 0x1F01FF},
      {"1179817", 1179817},
      {"01234567", 0x53977},
      {"0777", 0x1FF},
      {"0", 0},
      {"00", 0},
      {"0xFFFFFFFF", 0xFFFFFFFF},
      {"037777777777", 0xFFFFFFFF},
  };
  for (const Case &c : cases) {
    // Each right is tried in the smallest descriptor that can hold it, one allow entry for SY, so
    // a failure points at the rights field.
    const std::string sddl = std::string("D:(A;;") + c.rights + ";;;SY)";
    SCOPED_TRACE(sddl);
    SecurityDescriptor d;
    ASSERT_TRUE(platform::convert_sddl_to_security_descriptor(sddl, &d)) << platform::get_last_error();
    // Has to stop the test when it fails, because the next line indexes the first entry.
    ASSERT_EQ(d.dacl.size(), 1u);
    EXPECT_EQ(d.dacl[0].mask, c.mask);
  }
  // The service's own descriptor, and a label entry.
  SecurityDescriptor d;
  ASSERT_TRUE(platform::convert_sddl_to_security_descriptor("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;LC;;;AU)", &d));
  EXPECT_EQ(describe(d.dacl), "(0;0;0x10000000;S-1-5-18)(0;0;0x10000000;S-1-5-32-544)(0;0;0x4;S-1-5-11)");
  // NW (0x1) and NR (0x2) join to 0x3, and HI becomes the label SID S-1-16-12288.
  ASSERT_TRUE(platform::convert_sddl_to_security_descriptor("S:(ML;;NWNR;;;HI)", &d));
  EXPECT_EQ(describe(d.sacl), "(17;0;0x3;S-1-16-12288)");

  // "08" fails because a leading 0 means octal, which has no digit 8, and "0x" has no digits at
  // all. 0x100000000, 040000000000 and 4294967296 are all 2^32, one more than a 32-bit mask holds.
  // "L" and "LCX" leave half an abbreviation over, "lc" is in the wrong case, and "1x" has a stray
  // character after the number.
  for (const char *rights :
       {"08", "0x", "0x100000000", "040000000000", "4294967296", "L", "LCX", "lc", "1x"}) {
    const std::string sddl = std::string("D:(A;;") + rights + ";;;SY)";
    SCOPED_TRACE(sddl);
    EXPECT_FALSE(platform::convert_sddl_to_security_descriptor(sddl, &d));
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_INVALID_PARAMETER);
  }
}

// What the writer makes reads back as the same descriptor; what it cannot
// express it refuses.
TEST(SddlTest, WrittenDescriptorsReadBackUnchanged) {
  // Between them these cover allow, deny and label entries, inherited and combined flags, an octal
  // mask, a null DACL and an empty one.
  const char *texts[] = {
      "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;LC;;;AU)",
      "O:BAG:S-1-5-21-1-2-3-1000D:AI(D;CIIO;FRFW;;;BU)(A;NPID;01234567;;;WD)S:(ML;;NW;;;ME)",
      "O:SYD:NO_ACCESS_CONTROL",
      "D:",
  };
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    SecurityDescriptor d, again;
    ASSERT_TRUE(platform::convert_sddl_to_security_descriptor(text, &d));
    std::string written;
    ASSERT_TRUE(platform::convert_security_descriptor_to_sddl(d, &written));
    ASSERT_TRUE(platform::convert_sddl_to_security_descriptor(written, &again)) << written;
    // The parsed descriptors are compared, not the texts, because the writer may spell the same
    // content differently.
    EXPECT_EQ(again, d) << written;
  }
  SecurityDescriptor d;
  ASSERT_TRUE(platform::convert_sddl_to_security_descriptor("D:P(A;;LC;;;AU)", &d));
  std::string written;
  ASSERT_TRUE(platform::convert_security_descriptor_to_sddl(d, &written));
  // The writer gives masks as hexadecimal numbers, so LC comes back as 0x4, while the trustee
  // keeps its two-letter form.
  EXPECT_EQ(written, "D:P(A;;0x4;;;AU)");
  // The unary plus turns each lambda into a plain function pointer. Every lambda has a type of its
  // own, so without it the braced list would have no common element type and the loop would not
  // compile. The three changes give an entry type, a flag bit and a label entry that the writer
  // must refuse in a DACL.
  for (auto spoil :
       {+[](SecurityDescriptor &x) { x.dacl[0].type = platform::ACCESS_ALLOWED_OBJECT_ACE_TYPE; },
        +[](SecurityDescriptor &x) { x.dacl[0].flags = 0x40; },
        +[](SecurityDescriptor &x) { x.dacl[0].type = platform::SYSTEM_MANDATORY_LABEL_ACE_TYPE; }}) {
    // A fresh copy for each change, so that one spoiled field cannot cause the next refusal.
    SecurityDescriptor bad = d;
    spoil(bad);
    EXPECT_FALSE(platform::convert_security_descriptor_to_sddl(bad, &written));
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_INVALID_PARAMETER);
  }
}

// Three states must stay apart: no D: part, a null list, and a list without entries. To Windows a
// null DACL grants everyone full access, whereas an empty one grants nobody anything, so confusing
// them would reverse the protection.
TEST(SddlTest, NullListDiffersFromEmptyList) {
  SecurityDescriptor d;
  ASSERT_TRUE(platform::convert_sddl_to_security_descriptor("O:BAD:NO_ACCESS_CONTROL", &d));
  EXPECT_TRUE(d.dacl_present);
  EXPECT_TRUE(d.dacl_null);
  // The same object is used again on purpose of the check: dacl_present was true after the first
  // text, so a conversion has to reset what the new text does not mention.
  ASSERT_TRUE(platform::convert_sddl_to_security_descriptor("O:BA", &d));
  EXPECT_FALSE(d.dacl_present);
}

// The error code tells the two kinds of refusal apart: an unknown, cut-off or empty trustee gives
// ERROR_INVALID_SID, and a fault in the structure, type, flags or rights gives
// ERROR_INVALID_PARAMETER.
TEST(SddlTest, RefusesWhatItDoesNotKnow) {
  struct Case {
    const char *sddl;
    platform::ErrorCode code;
  };
  // An entry needs six fields; "(A;;GA;;SY)" has five. Entry types belong to their list, so ML is
  // refused in D: and A in S:. A second D: part, entries after NO_ACCESS_CONTROL and text left
  // over at the end are refused too.
  const Case cases[] = {
      {"", platform::ERROR_INVALID_PARAMETER},
      {"D:P(A;;GA;;;SY", platform::ERROR_INVALID_PARAMETER},
      {"D:P(A;;GA;;SY)", platform::ERROR_INVALID_PARAMETER},
      {"D:P(A;;GA;;;XX)", platform::ERROR_INVALID_SID},
      {"D:P(A;;GA;;;S-1-5-)", platform::ERROR_INVALID_SID},
      {"D:P(A;;GA;;;)", platform::ERROR_INVALID_SID},
      {"D:P(OA;;GA;;;SY)", platform::ERROR_INVALID_PARAMETER},
      {"D:P(A;;GA;11111111-1111-1111-1111-111111111111;;SY)", platform::ERROR_INVALID_PARAMETER},
      {"D:P(A;XX;GA;;;SY)", platform::ERROR_INVALID_PARAMETER},
      {"D:P(A;;QQ;;;SY)", platform::ERROR_INVALID_PARAMETER},
      {"D:P(A;;0xZZ;;;SY)", platform::ERROR_INVALID_PARAMETER},
      {"D:P(ML;;NW;;;ME)", platform::ERROR_INVALID_PARAMETER},
      {"S:(A;;GA;;;SY)", platform::ERROR_INVALID_PARAMETER},
      {"D:(A;;GA;;;SY)D:(A;;GA;;;SY)", platform::ERROR_INVALID_PARAMETER},
      {"X:BA", platform::ERROR_INVALID_PARAMETER},
      {"D:NO_ACCESS_CONTROL(A;;GA;;;SY)", platform::ERROR_INVALID_PARAMETER},
      {"D:P(A;;GA;;;SY)junk", platform::ERROR_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sddl);
    SecurityDescriptor d;
    EXPECT_FALSE(platform::convert_sddl_to_security_descriptor(c.sddl, &d));
    EXPECT_EQ(platform::get_last_error(), c.code);
  }
}

}  // namespace
