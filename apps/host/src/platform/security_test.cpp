/*
 * Checks parse_sddl on the descriptor shapes this system writes: aliases expanded, letter rights
 * combined, hex masks kept, and "protected" set. It also checks that parsing refuses text outside
 * that subset.
 */
#include "platform/security.hpp"

#include <gtest/gtest.h>

namespace zelvo::platform {
namespace {

TEST(Sddl, ParsesTheDescriptorsThisSystemWrites) {
  // Sections follow each other with no separator, and the aliases come back as full SIDs.
  const auto dir = parse_sddl("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->owner, std::string(sid::administrators));
  EXPECT_EQ(dir->group, std::string(sid::administrators));
  EXPECT_TRUE(dir->dacl_protected);
  ASSERT_TRUE(dir->dacl);
  ASSERT_EQ(dir->dacl->size(), 2u);
  EXPECT_EQ((*dir->dacl)[0], (Ace{kAccessAllowedAce, kObjectInheritAce | kContainerInheritAce,
                                  kFileAllAccess, std::string(sid::local_system)}));

  const auto pipe = parse_sddl("D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-5-21-1-2-3-1001)");
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(pipe->owner);
  ASSERT_EQ(pipe->dacl->size(), 2u);
  EXPECT_EQ((*pipe->dacl)[1].mask, kGenericRead | kGenericWrite);
  EXPECT_EQ((*pipe->dacl)[1].sid, "S-1-5-21-1-2-3-1001");

  const auto printer = parse_sddl("D:(A;;0x00020008;;;LS)(A;OIIO;0x00020020;;;LS)");
  ASSERT_TRUE(printer);
  EXPECT_FALSE(printer->dacl_protected);
  EXPECT_EQ((*printer->dacl)[1].flags, kObjectInheritAce | kInheritOnlyAce);
  EXPECT_EQ((*printer->dacl)[0].mask, 0x00020008u);

  // "D:P" gives a present but empty DACL; "O:SY" alone gives no DACL at all.
  const auto empty = parse_sddl("D:P");
  ASSERT_TRUE(empty && empty->dacl);
  EXPECT_TRUE(empty->dacl->empty());
  const auto none = parse_sddl("O:SY");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->dacl);
}

TEST(Sddl, RefusesWhatItDoesNotKnow) {
  // Each string trips a different refusal: unknown section or alias, a lower-case or non-decimal
  // SID, a missing ')', an unknown ACE type, flag or right, an object field, a short field count,
  // a repeated DACL, text outside an ACE, and an empty owner.
  for (const char* bad : {"X:SY", "O:XX", "O:s-1-5-18", "O:S-1-5-1a", "D:(A;;GA;;;SY",
                          "D:(Q;;GA;;;SY)", "D:(A;ZZ;GA;;;SY)", "D:(A;;ZZ;;;SY)", "D:(A;;GA;x;;SY)",
                          "D:(A;;GA;;SY)", "D:PD:P", "D:junk", "O:"}) {
    EXPECT_FALSE(parse_sddl(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelvo::platform
