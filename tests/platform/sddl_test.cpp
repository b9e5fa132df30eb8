// The SDDL subset the program writes, and what it refuses.

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/security.h"

namespace {

using platform::Ace;
using platform::SecurityDescriptor;

std::string describe(const std::vector<Ace> &list) {
  std::string text;
  for (const Ace &ace : list) {
    char entry[128];
    std::snprintf(entry, sizeof entry, "(%u;%u;0x%x;%s)", ace.type, ace.flags, ace.mask, ace.sid.c_str());
    text += entry;
  }
  return text;
}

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
    EXPECT_EQ(d.owner.value_or(""), c.owner);
    EXPECT_EQ(d.group.value_or(""), c.group);
    EXPECT_TRUE(d.dacl_present);
    EXPECT_FALSE(d.dacl_null);
    EXPECT_EQ(d.dacl_protected, c.dacl_protected);
    EXPECT_EQ(describe(d.dacl), c.dacl);
    EXPECT_EQ(describe(d.sacl), c.sacl);
  }
}

TEST(SddlTest, NullListDiffersFromEmptyList) {
  SecurityDescriptor d;
  ASSERT_TRUE(platform::convert_sddl_to_security_descriptor("O:BAD:NO_ACCESS_CONTROL", &d));
  EXPECT_TRUE(d.dacl_present);
  EXPECT_TRUE(d.dacl_null);
  ASSERT_TRUE(platform::convert_sddl_to_security_descriptor("O:BA", &d));
  EXPECT_FALSE(d.dacl_present);
}

TEST(SddlTest, RefusesWhatItDoesNotKnow) {
  struct Case {
    const char *sddl;
    platform::ErrorCode code;
  };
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
