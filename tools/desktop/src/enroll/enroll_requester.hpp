// The desktop application as the enrollment requester: it creates the enrollment pipe in message
// mode under a fresh UUID, starts the service executable beside it with
// `--enroll-machine PIPE PID` and its own process id, writes one request and prints the one
// reply.
//
//   zelvo-desktop.exe --enroll ACTION [--device-name NAME] [--user IDENTITY [OWNER]]
//                     [--ticket TICKET] [--peer-keys K1,K2,...] [--printer NAME URI]
//                     [--allow-secure-attention] [--legal-acceptance JSON]
//                     [--request JSON] [--delay-ms N] [--servis PATH]
//
// "enroll" with `--user` asks the server's controller API for a one-time ticket for that user.
// `--peer-keys ""` sends an empty list. `--request` writes the given text instead of a request
// built from the options (tests use it for malformed and oversized requests); `--delay-ms` waits
// before writing. Prints the reply as JSON on standard output and exits 0 only when its "error"
// is null; a helper that ends without a reply gives `Error: "machine_enrollment_no_reply"` on
// standard error (the helper's own diagnostic line comes before it) and status 1.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace zelvo::desktop {

inline constexpr std::string_view kEnrollOption = "--enroll";

int run_enroll_requester(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace zelvo::desktop
