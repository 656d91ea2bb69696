// zelvo-desktop.exe: the desktop application's side of the host, one mode per first argument.
#include <algorithm>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "enroll/enroll_requester.hpp"
#include "interactive/interactive_mode.hpp"
#include "sas/sas_client.hpp"
#include "worker/worker_mode.hpp"

// Picks the mode from the first argument only; each mode gets just the arguments after it.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // The start is min(2, size), so a lone program name gives an empty rest instead of an
  // out-of-range subspan. Example: {exe, --send-sas, PIPE} gives rest {PIPE}; argc 0 starts at 0.
  const auto rest =
      std::span(args).subspan(args.empty() ? 0 : std::min<std::size_t>(2, args.size()));
  if (args.size() >= 2 && args[1] == zelvo::desktop::kWorkerOption)
    return zelvo::desktop::run_worker(rest, std::cerr);
  if (args.size() >= 2 && args[1] == zelvo::desktop::kHostOnlyOption)
    return zelvo::desktop::run_interactive(rest, std::cout, std::cerr);
  if (args.size() >= 2 && args[1] == zelvo::desktop::kSendSasOption)
    return zelvo::desktop::run_send_sas(rest, std::cout, std::cerr);
  if (args.size() >= 2 && args[1] == zelvo::desktop::kEnrollOption)
    return zelvo::desktop::run_enroll_requester(rest, std::cout, std::cerr);
  // An unknown or missing mode prints every mode's usage.
  std::cerr << "Usage: zelvo-desktop.exe " << zelvo::desktop::kWorkerOption
            << " \"PIPE\" SERVICE_PID SESSION_ID CONSOLE_SESSION_ID\n"
            << "       zelvo-desktop.exe " << zelvo::desktop::kHostOnlyOption << " "
            << zelvo::desktop::kMinimizedOption << "\n"
            << "       zelvo-desktop.exe " << zelvo::desktop::kSendSasOption << " [PIPE | "
            << zelvo::desktop::kOwnPipeOption << "]\n"
            << "       zelvo-desktop.exe " << zelvo::desktop::kEnrollOption
            << " ACTION [options]\n";
  // Status 2 marks bad usage, the same status run_send_sas returns for its own usage error.
  return 2;
}
