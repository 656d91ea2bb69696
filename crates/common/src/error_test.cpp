/*
 * Checks that the vocabulary is unique and made of lower-case letters, digits and underscores, at
 * most 41 characters each. Also checks that matching is case-sensitive, and checks the shape and
 * fallback of print-queue codes.
 */
#include "zelvo/common/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace zelvo {
namespace {

TEST(Error, VocabularyIsWellFormedAndUnique) {
  std::set<std::string_view> seen;
  for (auto c : vocabulary()) {
    EXPECT_TRUE(seen.insert(c).second) << c;
    EXPECT_LE(c.size(), 41u) << c;
    EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    })) << c;
  }
  EXPECT_EQ(code::service_worker_protected_install_required.size(), 41u);
  EXPECT_TRUE(is_vocabulary_code("machine_admin_required"));
  EXPECT_FALSE(is_vocabulary_code("Machine_Admin_Required"));
  // The same text in another case is neither a vocabulary code nor equal to the code.
  EXPECT_FALSE(Error("Machine_Admin_Required") == code::machine_admin_required);
}

TEST(Error, ComposesPrintQueueCodes) {
  EXPECT_EQ(print_queue_code("install", -2147024891, "0x80070005").code(),
            "print_queue_install_-2147024891_0x80070005");
  EXPECT_EQ(print_queue_code("lookup", 0, "").code(), "print_queue_lookup_0_");
  EXPECT_EQ(print_queue_code("other", 1, "").code(), code::print_queue_unavailable);
  // A space lies outside the allowed native characters, so the generic code comes back.
  EXPECT_EQ(print_queue_code("acl", 1, "0x8007 0005").code(), code::print_queue_unavailable);
  const std::string longest = "print_queue_describe_-2147483648_" + std::string(80, 'f');
  EXPECT_EQ(print_queue_code("describe", INT32_MIN, std::string(80, 'f')).code(), longest);
  EXPECT_EQ(longest.size(), 113u);
}

TEST(Error, DescribeQuotesTheCode) {
  EXPECT_EQ(describe(Error(code::machine_admin_required)), "\"machine_admin_required\"");
}

}  // namespace
}  // namespace zelvo
