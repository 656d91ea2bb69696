#include "platform/posix/machine.hpp"

#include <charconv>
#include <cstdlib>

#include "platform/security.hpp"

namespace zelvo::platform::posix {

std::optional<std::filesystem::path> machine_root() {
  const char* root = std::getenv("ZELVO_MACHINE_ROOT");
  if (root == nullptr || *root == '\0') return std::nullopt;
  return std::filesystem::path(root);
}

std::optional<std::filesystem::path> machine_path(std::string_view relative) {
  auto root = machine_root();
  if (!root) return std::nullopt;
  return *root / relative;
}

std::string sid_for_uid(uid_t uid) {
  if (uid == 0) return std::string(sid::local_system);
  return "S-1-22-1-" + std::to_string(uid);
}

std::string sid_for_gid(gid_t gid) {
  if (gid == 0) return std::string(sid::administrators);
  return "S-1-22-2-" + std::to_string(gid);
}

std::optional<uid_t> uid_for_sid(std::string_view sid_text) {
  if (sid_text == sid::local_system) return 0;
  constexpr std::string_view kPrefix = "S-1-22-1-";
  if (!sid_text.starts_with(kPrefix)) return std::nullopt;
  const auto digits = sid_text.substr(kPrefix.size());
  uid_t uid = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
    return std::nullopt;
  return uid;
}

}  // namespace zelvo::platform::posix
