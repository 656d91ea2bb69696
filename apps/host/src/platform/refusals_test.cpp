/*
 * Table tests for the header-block parser, boundary tests for service, key and library names, and
 * an SDDL round trip. A descriptor formatted by format_sddl must parse back equal, and each ACE it
 * cannot carry makes format_sddl return nullopt.
 */
#include "platform/refusals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/security.hpp"

namespace zelvo::platform {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(HeaderBlock, ReadsWellFormedLinesAndRefusesStrayLineBreaks) {
  struct Case {
    std::u16string block;
    std::optional<Headers> expected;
  };
  // The stray-break cases cover a lone LF, a lone CR, and an LF after the final CR LF, which
  // leaves "\n" with no CR LF to end it. The é and tab cases fall outside the printable range.
  const std::vector<Case> cases = {
      {u"", Headers{}},
      {u"Authorization: Bearer abc\r\nX-Empty:\r\n",
       Headers{{"Authorization", "Bearer abc"}, {"X-Empty", ""}}},
      {u"A: b:c\r\n", Headers{{"A", "b:c"}}},
      // A CR or LF inside a value would start a header the caller never wrote.
      {u"A: b\nInjected: 1\r\n", std::nullopt},
      {u"A: b\rInjected: 1\r\n", std::nullopt},
      {u"A: b\r\n\n", std::nullopt},
      {u"A: b", std::nullopt},
      {u": b\r\n", std::nullopt},
      {u"NoColon\r\n", std::nullopt},
      {u"A: \u00e9\r\n", std::nullopt},
      {u"A: b\tc\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // Narrows each UTF-16 unit to char only to label the failing case.
    SCOPED_TRACE(std::string(c.block.begin(), c.block.end()));
    EXPECT_EQ(parse_header_block(c.block), c.expected);
  }
}

TEST(Names, BoundariesOfServiceKeyAndLibraryNames) {
  // Each limit is tested at its exact edge: 256 and 257 bytes for services, 200 and 201 for keys.
  EXPECT_TRUE(valid_service_name(std::string(256, 'a')));
  EXPECT_FALSE(valid_service_name(std::string(257, 'a')));
  EXPECT_TRUE(valid_key_name(std::string(200, 'a')));
  EXPECT_FALSE(valid_key_name(std::string(201, 'a')));
  // The length 3 keeps the NUL inside the view, and ".." fails all three checks.
  for (const std::string_view bad :
       {std::string_view(""), std::string_view("a/b"), std::string_view("a\\b"),
        std::string_view("a\0b", 3), std::string_view("..")}) {
    EXPECT_FALSE(valid_service_name(bad));
    EXPECT_FALSE(valid_key_name(bad));
    EXPECT_FALSE(valid_system_library_name(bad));
  }
  // Service names refuse a leading dot, but key names accept it.
  EXPECT_FALSE(valid_service_name(".hidden"));
  EXPECT_TRUE(valid_key_name(".hidden"));
  EXPECT_FALSE(valid_system_library_name("c:sas.dll"));
  EXPECT_TRUE(valid_system_library_name("sas.dll"));
}

TEST(Sddl, FormatsWhatParsingReadsBackAndRefusesWhatItCannotCarry) {
  SecurityDescriptor sd;
  sd.owner = std::string(sid::local_system);
  sd.group = std::string(sid::administrators);
  // The first ACE sets every inheritance flag at once, so the round trip checks each of them.
  sd.dacl = std::vector<Ace>{{kAccessAllowedAce,
                              kObjectInheritAce | kContainerInheritAce | kNoPropagateInheritAce |
                                  kInheritOnlyAce | kInheritedAce,
                              kFileAllAccess, std::string(sid::local_system)},
                             {kAccessDeniedAce, 0, 0x12345678, std::string(sid::everyone)}};
  sd.dacl_protected = true;
  const auto text = format_sddl(sd);
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_sddl(*text), sd);

  // Refused are an audit ACE type, a flag bit outside those above, and the SID string "SY".
  for (const Ace& bad : {Ace{kSystemAuditAce, 0, 1, std::string(sid::everyone)},
                         Ace{kAccessAllowedAce, 0x40, 1, std::string(sid::everyone)},
                         Ace{kAccessAllowedAce, 0, 1, "SY"}}) {
    SecurityDescriptor refused;
    refused.dacl = std::vector<Ace>{bad};
    EXPECT_FALSE(format_sddl(refused)) << bad.sid;
  }
}

}  // namespace
}  // namespace zelvo::platform
