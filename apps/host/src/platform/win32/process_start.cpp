/*
 * Builds the Unicode environment blocks and quoted command-line arguments that the process
 * starters pass to `CreateProcessW`.
 */
#include "platform/win32/process_start.hpp"

#include "platform/win32/wide.hpp"

namespace zelvo::platform::win32 {

std::optional<std::wstring> environment_block(std::span<const std::string> entries) {
  std::wstring block;
  for (const auto& entry : entries) {
    if (entry.empty() || entry.find('\0') != std::string::npos) return std::nullopt;
    const auto wide = to_wide(entry);
    if (!wide) return std::nullopt;
    block += *wide;
    block.push_back(L'\0');
  }
  // An empty block is still ended by two NULs.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

std::string quote_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(argument);
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled and one more escapes the quote itself. For example,
      // `a\"b` becomes `"a\\\"b"`.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Trailing backslashes are doubled so the closing quote is not escaped. For example, `C:\x\`
  // becomes `"C:\x\\"`.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

}  // namespace zelvo::platform::win32
