// The event journal: "events.jsonl" in the machine data directory, one line per remote connection
// started or ended, append only, readable by administrators, never read by the service.
#pragma once

#include <string>
#include <string_view>

#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::machine_store {

inline constexpr std::string_view kJournalFile = "events.jsonl";
inline constexpr std::string_view kConnectionStarted = "connection_started";
inline constexpr std::string_view kConnectionEnded = "connection_ended";

// The line for one event, LF included:
// {"event":"connection_started","sessionId":"<as given>","timeMs":<wall clock ms>}
std::string journal_line(std::string_view event, std::string_view session_id,
                         std::uint64_t time_ms);

// Appends one line for `event` ("connection_started" or "connection_ended") and `session_id` (a
// UUID in any of its text forms, written as given), stamped with `clock`'s wall time. Every
// failure is "machine_storage_protection_required" and writes nothing.
Status append_event(std::string_view event, std::string_view session_id,
                    const Clock& clock = real_clock());

}  // namespace zelvo::machine_store
