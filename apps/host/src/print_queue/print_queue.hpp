// The print queue installer: a queue that points at the desktop application's IPP endpoint on the
// loopback interface, created by Windows PowerShell's print management cmdlets through one fixed
// script. Every request value reaches the script through its environment, never through its text,
// so nothing the desktop application sends is ever read as PowerShell code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::print_queue {

inline constexpr std::string_view kRequiredDriver = "Microsoft IPP Class Driver";
inline constexpr std::string_view kNameVariable = "ZELVO_PRINT_NAME";
inline constexpr std::string_view kUriVariable = "ZELVO_PRINT_URI";
inline constexpr std::string_view kOwnerVariable = "ZELVO_PRINT_OWNER_SID";
inline constexpr std::string_view kErrorPrefix = "ZELVO_PRINT_ERROR:";
inline constexpr std::string_view kNativePrefix = "ZELVO_PRINT_NATIVE:";
inline constexpr std::string_view kPowerShellRelative = "WindowsPowerShell/v1.0/powershell.exe";
inline constexpr Duration kScriptTimeLimit = std::chrono::seconds(45);
inline constexpr Duration kScriptPoll = std::chrono::milliseconds(100);
inline constexpr std::size_t kMaxScriptOutput = 16384;

// The queue as the script reports it, members in their serialized order.
struct QueueIdentity {
  std::string name;
  std::string port;
  std::string driver;
  friend bool operator==(const QueueIdentity&, const QueueIdentity&) = default;
};

// The queue name and endpoint rules: "Zelvo-" and one of the three name shapes, and an endpoint
// "ipp://127.0.0.1:PORT/zelvo/UUID1/UUID2/HEX32" (or "http://") naming the name's two UUIDs
// byte for byte.
bool validate_printer_request(std::string_view name, std::string_view uri);

// Empty, or 4 to 160 characters beginning "S-1-" made only of 'S', '-' and decimal digits.
bool valid_owner_sid(std::string_view sid);

// Creates the queue: checks the owner SID, name and endpoint ("print_queue_invalid"), runs the
// script from the system directory with the three variables, and reads its answer. Errors:
// "print_queue_invalid", "print_queue_timeout" (more than 45 s), "print_queue_unavailable"
// (cannot start or read, output over 16384 bytes, an answer that does not name the queue with
// the IPP class driver, a failure without a usable error line), or
// "print_queue_PHASE_HRESULT_NATIVE" for a failure in a known phase.
Result<QueueIdentity> install_print_queue(std::string_view name, std::string_view uri,
                                          std::string_view owner_sid, Clock& clock = real_clock());

// The script text, the same on every run.
std::string_view script_text();

// The answer of a script that exited with 0: a `QueueIdentity` (object, or array of the three
// values in order) after any byte order marks and surrounding whitespace, naming `requested`.
Result<QueueIdentity> parse_script_success(std::string_view output, std::string_view requested);

// The code of a script that failed, from its error and native code lines.
Error parse_script_failure(std::string_view output);

}  // namespace zelvo::print_queue
