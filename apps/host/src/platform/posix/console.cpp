#include "platform/console.hpp"

#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "platform/posix/machine.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::platform {

namespace {
// The console file as a JSON object; nullopt when it is missing, unreadable or not an object.
std::optional<json::Value> read_console_file() {
  const auto path = posix::machine_path("system/console");
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  // The file is a few dozen bytes; anything much larger is not a console description.
  std::string text;
  text.resize(4096);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.gcount() <= 0 || static_cast<std::size_t>(in.gcount()) == text.size()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}
}  // namespace

std::uint32_t active_console_session_id() {
  const auto value = read_console_file();
  if (!value) return kNoConsoleSession;
  const auto* session = value->get_object().if_contains("session");
  if (session == nullptr) return kNoConsoleSession;
  const auto id = json::to_uint64(*session);
  if (!id || *id > std::numeric_limits<std::uint32_t>::max()) return kNoConsoleSession;
  return static_cast<std::uint32_t>(*id);
}

std::optional<SessionInfoEx> query_session_info_ex(std::uint32_t session) {
  if (session == kNoConsoleSession || active_console_session_id() != session) return std::nullopt;
  const auto value = read_console_file();
  if (!value) return std::nullopt;
  SessionInfoEx info{kSessionInfoExBytes, 1, session, -1};
  if (const auto* locked = value->get_object().if_contains("locked");
      locked != nullptr && locked->is_bool())
    info.session_flags = locked->get_bool() ? kSessionFlagLocked : kSessionFlagUnlocked;
  return info;
}

}  // namespace zelvo::platform
