/*
 * Checks Uuid's text parsing and its version-4 generation. Every accepted spelling must print back
 * as the same canonical lowercase hyphenated text, and each listed near-miss must be refused.
 */
#include "zelvo/common/uuid.hpp"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

TEST(Uuid, ParsesTheFourFormsOnly) {
  const std::string canonical = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  struct Case {
    std::string text;
    bool ok;
  };
  // Each rejected case differs from an accepted form in one way: braces without hyphens, an
  // upper-case prefix, a misplaced hyphen, a non-hex digit, a leading space, an unclosed brace, a
  // missing digit, or no text at all.
  const Case cases[] = {
      {"0a1b2c3d4e5f4a6b8c7d8e9fa0b1c2d3", true},
      {"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3", true},
      {"{0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3}", true},
      {"urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", true},
      {canonical, true},
      {"{0a1b2c3d4e5f4a6b8c7d8e9fa0b1c2d3}", false},  // braces need hyphens
      {"URN:UUID:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", false},
      {"0a1b2c3d-4e5f4a6b-8c7d-8e9fa0b1c2d3-", false},
      {"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2dg", false},
      {" 0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d", false},
      {"{0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", false},
      {"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto parsed = Uuid::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed->to_string(), canonical) << c.text;
    }
  }
  // Octet 0 is the first two hex digits and octet 15 the last two, so the octets follow the text
  // order.
  EXPECT_EQ(Uuid::parse(canonical)->octets()[0], 0x0a);
  EXPECT_EQ(Uuid::parse(canonical)->octets()[15], 0xd3);
}

TEST(Uuid, GeneratesVersion4WithVariant) {
  const Uuid a = Uuid::generate_v4();
  const Uuid b = Uuid::generate_v4();
  EXPECT_NE(a, b);
  const std::string text = a.to_string();
  ASSERT_EQ(text.size(), 36u);
  // Index 14 holds the version digit. Index 19 holds the variant, whose top bits 10 allow only 8,
  // 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(Uuid::parse(text), a);
}

}  // namespace
}  // namespace zelvo
