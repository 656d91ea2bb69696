// Portable part of the path facilities: comparisons work on components, so "C:\a\b" never
// matches "C:\a\bc" and trailing separators do not matter.
#include "platform/paths.hpp"

namespace zelvo::platform {

namespace {
std::filesystem::path without_trailing_separator(const std::filesystem::path& p) {
  auto out = p.lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path())
    out = out.parent_path();
  return out;
}
}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto x = without_trailing_separator(a);
  const auto y = without_trailing_separator(b);
  auto i = x.begin();
  auto j = y.begin();
  for (; i != x.end() && j != y.end(); ++i, ++j)
    if (i->native() != j->native()) return false;
  return i == x.end() && j == y.end();
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& directory) {
  const auto x = without_trailing_separator(path);
  const auto y = without_trailing_separator(directory);
  auto i = x.begin();
  auto j = y.begin();
  for (; j != y.end(); ++i, ++j)
    if (i == x.end() || i->native() != j->native()) return false;
  return true;
}

}  // namespace zelvo::platform
