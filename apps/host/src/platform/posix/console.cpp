#include "platform/console.hpp"

#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "platform/posix/machine.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::platform {

std::uint32_t active_console_session_id() {
  const auto path = posix::machine_path("system/console");
  if (!path) return kNoConsoleSession;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return kNoConsoleSession;
  // The file is a few dozen bytes; anything much larger is not a console description.
  std::string text;
  text.resize(4096);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.gcount() <= 0 || static_cast<std::size_t>(in.gcount()) == text.size())
    return kNoConsoleSession;
  text.resize(static_cast<std::size_t>(in.gcount()));
  const auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return kNoConsoleSession;
  const auto* session = value->get_object().if_contains("session");
  if (session == nullptr) return kNoConsoleSession;
  const auto id = json::to_uint64(*session);
  if (!id || *id > std::numeric_limits<std::uint32_t>::max()) return kNoConsoleSession;
  return static_cast<std::uint32_t>(*id);
}

}  // namespace zelvo::platform
