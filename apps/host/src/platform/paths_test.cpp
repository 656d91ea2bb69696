/*
 * Tests that both comparisons match whole components, ignoring trailing separators and "."
 * components, so "/a/b" never matches "/a/bc".
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

namespace zelvo::platform {
namespace {

TEST(Paths, ComparesComponentByComponent) {
  EXPECT_TRUE(same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path("/a/./b", "/a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/bc"));
  // Case is significant: the native component strings must be equal.
  EXPECT_FALSE(same_path("/a/b", "/a/B"));
  EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a/b", "/a/b/"));
  EXPECT_FALSE(path_starts_with("/a/bc/d", "/a/b"));
  EXPECT_FALSE(path_starts_with("/a", "/a/b"));
}

}  // namespace
}  // namespace zelvo::platform
