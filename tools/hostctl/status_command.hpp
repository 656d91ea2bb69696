// hostctl's `status`: the simulated machine at a glance, read from the units' own records. Every
// part reports what it finds; a part that cannot be read (no registration record, no machine key,
// no service manager running) is shown as such, never a failure of the whole command.
#pragma once

#include <span>
#include <string>

#include "zelvo/common/error.hpp"

namespace zelvo::hostctl {

// How many journal lines `status` shows, the newest last.
inline constexpr std::size_t kStatusEvents = 10;

// `status`: one object, members in this order:
//   "enrolled": whether the registration record loads; "registrationError": null, or the code of
//     a record that is there and does not load;
//   "identityName", "ownerName", "deviceName": from the record, or null;
//   "deviceId": the device identifier of the machine key, or null when the key cannot be opened;
//   "serviceManager": "running", "not_running" or "win32_error_N";
//   "services": [{"name","state","startType","processId","win32ExitCode","serviceExitCode"}] for
//     the machine-host and desktop-host services ("state":"NOT_INSTALLED" and nothing else for
//     one that is not registered), or null without a service manager;
//   "trustedControllers": the peer trust record's controller count, or null when it does not load;
//   "secureAttentionPolicy": as `sas-policy` prints it;
//   "events": the journal's last 10 lines (whole JSON lines only), oldest first.
// `status --table`: the same as a readable table.
Result<std::string> status(std::span<const std::string> args);

// The table for a `status` object (exposed for tests); control characters in the texts it shows
// are replaced, so a record cannot drive the operator's terminal.
std::string status_table(const std::string& status_json);

}  // namespace zelvo::hostctl
