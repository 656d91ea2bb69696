// zelvo-desktop.exe: the desktop application's side of the host, one mode per first argument.
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "worker/worker_mode.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == zelvo::desktop::kWorkerOption)
    return zelvo::desktop::run_worker(std::span(args).subspan(2), std::cerr);
  std::cerr << "Usage: zelvo-desktop.exe " << zelvo::desktop::kWorkerOption
            << " \"PIPE\" SERVICE_PID SESSION_ID CONSOLE_SESSION_ID\n";
  return 2;
}
