#include "machine_store/journal.hpp"

#include "machine_store/protected_file.hpp"
#include "platform/files.hpp"
#include "zelvo/common/json.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::machine_store {

namespace {
std::unexpected<Error> refuse() {
  return fail(code::machine_storage_protection_required);
}
}  // namespace

std::string journal_line(std::string_view event, std::string_view session_id,
                         std::uint64_t time_ms) {
  std::string line;
  json::Writer writer(line);
  writer.begin_object()
      .key("event")
      .string(event)
      .key("sessionId")
      .string(session_id)
      .key("timeMs")
      .uint64(time_ms)
      .end_object();
  line.push_back('\n');
  return line;
}

Status append_event(std::string_view event, std::string_view session_id, const Clock& clock) {
  if (event != kConnectionStarted && event != kConnectionEnded) return refuse();
  if (!Uuid::parse(session_id)) return refuse();
  const auto directory = ensure_machine_data_directory();
  if (!directory) return std::unexpected(directory.error());
  const auto path = *directory / kJournalFile;

  if (const auto existing = platform::query_entry_attributes(path)) {
    if (existing->attributes & (platform::kFileAttributeReparsePoint |
                                platform::kFileAttributeDirectory | platform::kFileAttributeDevice))
      return refuse();
    if (auto ok = verify_storage_protection(path, ProtectionCheck::full); !ok) return ok;
  } else if (existing.error() != platform::FileError::not_found) {
    return refuse();
  }

  const auto file = platform::open_file_for_append(path);
  if (!file) return refuse();
  if (auto ok = verify_storage_protection(path, ProtectionCheck::full); !ok) return ok;

  // The whole line in one write on an append-only handle, so concurrent appends interleave as
  // whole lines; an interrupted call wrote nothing and is repeated, a short one is completed.
  // A clock before 1970 reads as 0: a line stamped with it would be a lie.
  const std::uint64_t now_ms = clock.wall_ms();
  if (now_ms == 0) return refuse();
  const std::string line = journal_line(event, session_id, now_ms);
  ByteView rest = as_bytes(line);
  while (!rest.empty()) {
    const auto written = platform::write_file(*file, rest);
    if (!written) {
      if (written.error() == platform::FileError::interrupted) continue;
      return refuse();
    }
    if (*written == 0 || *written > rest.size()) return refuse();
    rest = rest.subspan(*written);
  }
  return {};
}

}  // namespace zelvo::machine_store
