// The three service flavours under the simulated machine's service control manager: the time
// from a stop control to the stopped report (median of several runs per flavour), and the CPU
// the manager, each idle service and the launched desktop copy use while nothing happens. A plain
// program, not a Google Benchmark; run it as root from a release tree:
//
//   bench_service_stop [RUNS] [IDLE_SECONDS]        (defaults 7 and 10)
//
// It installs this tree's ZelvoServis.exe and a stand-in desktop application (which only stays
// up) on a fresh machine root, gives the machine a key and a registration with no server in reach
// (so the machine-host service stays in its run loop, retrying), and a console session of the
// user "nobody" for the launcher.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "machine_identity/machine_identity.hpp"
#include "machine_store/registration.hpp"
#include "platform/posix/service_control_manager.hpp"
#include "platform/service_manager.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = zelvo::platform;
using Clock = std::chrono::steady_clock;

const std::string kBin = ZELVO_BINARY_DIR;
constexpr std::string_view kUser = "S-1-22-1-65534";

std::string quoted(const fs::path& p) {
  return "\"" + p.string() + "\"";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Nanoseconds on a CPU of all threads of a process (the first field of each thread's schedstat).
std::optional<std::uint64_t> cpu_ns(std::uint32_t pid) {
  std::error_code ec;
  std::uint64_t total = 0;
  bool any = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string text = read_file(task.path() / "schedstat");
    if (text.empty()) continue;
    total += std::stoull(text);
    any = true;
  }
  if (!any) return std::nullopt;
  return total;
}

std::optional<platform::ServiceStatus> status_of(const platform::ServiceHandle& service) {
  auto s = platform::query_service_status(service);
  if (!s) return std::nullopt;
  return *s;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The process id in the name of the first per-process SAS pipe, once one exists.
std::optional<std::uint32_t> launched_copy(const fs::path& pipes) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(pipes, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("ZelvoHost-SAS-")) return std::stoul(name.substr(14));
  }
  return std::nullopt;
}

struct Flavour {
  std::string name;
  std::string command;
  fs::path ready_marker;  // a file that shows the flavour has done its start (empty: none)
  platform::ServiceHandle handle;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  if (::geteuid() != 0) {
    std::cerr << "run as root: the services run as LocalSystem\n";
    return 1;
  }
  std::string root_text = (fs::temp_directory_path() / "zelvo-bench-services-XXXXXX").string();
  if (::mkdtemp(root_text.data()) == nullptr) return 1;
  const fs::path root = root_text;
  ::chmod(root.c_str(), 0755);
  ::setenv("ZELVO_MACHINE_ROOT", root.c_str(), 1);
  const fs::path install = root / "Program Files" / "Zelvo";
  fs::create_directories(install);
  fs::create_directories(root / "ProgramData");
  for (const auto& dir : {root / "Program Files", install, root / "ProgramData"})
    ::chmod(dir.c_str(), 0755);
  ::setenv("ProgramFiles", (root / "Program Files").c_str(), 1);
  const fs::path servis = install / "ZelvoServis.exe";
  const fs::path desktop = install / "zelvo-desktop.exe";
  fs::copy_file(kBin + "/apps/host/ZelvoServis.exe", servis);
  fs::copy_file(kBin + "/apps/host/zelvo_test_desktop", desktop);
  fs::create_directories(root / "system");
  ::chmod((root / "system").c_str(), 0755);
  std::ofstream(root / "system" / "console")
      << R"({"session":1,"user":")" << kUser << R"(","locked":false})";
  if (!zelvo::machine_identity::open_machine_identity(
          zelvo::machine_identity::KeyCreation::create_if_missing)) {
    std::cerr << "no machine key\n";
    return 1;
  }
  zelvo::machine_store::Registration registration;
  registration.refresh_token = zelvo::SecretString(std::string(40, 'r'));
  registration.device_name = "Bench-PC";
  registration.identity_name = "bench";
  registration.owner_name = "bench";
  registration.unattended = true;
  if (!zelvo::machine_store::store_registration(registration)) {
    std::cerr << "no registration\n";
    return 1;
  }

  // The manager, attached to this program.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 1;
  const pid_t scm = ::fork();
  if (scm == 0) {
    ::dup2(out[1], 1);
    const std::string program = kBin + "/tools/scm/zelvo-scm";
    const char* args[] = {program.c_str(), "--attached", nullptr};
    ::execv(args[0], const_cast<char**>(args));
    ::_exit(127);
  }
  ::close(out[1]);
  char ready[16] = {};
  pollfd p{out[0], POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0 || ::read(out[0], ready, sizeof ready) <= 0) {
    std::cerr << "the service manager did not start\n";
    return 1;
  }
  ::close(out[0]);

  auto manager = platform::open_sc_manager(platform::kScManagerAllAccess);
  if (!manager) return 1;
  const fs::path pipes = root / "system" / "pipes";
  std::vector<Flavour> flavours = {
      {"ZelvoMachineHost", quoted(servis) + " --machine-host " + quoted(desktop), {}, {}},
      {"ZelvoDesktopHost",
       quoted(servis) + " --desktop-host " + quoted(desktop) + " \"" + std::string(kUser) + "\"",
       pipes / "ZelvoDesktopHost-SAS",
       {}},
      {"ZelvoHost",
       quoted(servis) + " " + quoted(desktop) + " \"" + std::string(kUser) + "\"",
       {},
       {}},
  };
  for (auto& f : flavours) {
    platform::ServiceCreation creation;
    creation.name = f.name;
    creation.display_name = f.name;
    creation.binary_path_name = f.command;
    auto handle = platform::create_service(*manager, creation, platform::kServiceAllAccess);
    if (!handle) {
      std::cerr << "cannot create " << f.name << ": " << handle.error() << "\n";
      return 1;
    }
    f.handle = *handle;
  }
  const auto started = [&](const Flavour& f) {
    const auto s = status_of(f.handle);
    if (!s || s->current_state != platform::kServiceRunning) return false;
    if (!f.ready_marker.empty()) return fs::exists(f.ready_marker);
    if (f.name == "ZelvoHost") return launched_copy(pipes).has_value();
    return true;
  };
  const auto stopped = [&](const Flavour& f) {
    const auto s = status_of(f.handle);
    return s && s->current_state == platform::kServiceStopped;
  };

  std::cout << "stop control to stopped report, median of " << runs << " runs:\n";
  for (auto& f : flavours) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      if (!platform::start_service(f.handle) ||
          !wait_until([&] { return started(f); }, std::chrono::seconds(20))) {
        std::cerr << f.name << " did not start\n";
        return 1;
      }
      // Let it settle into its idle wait before it is stopped.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto t0 = Clock::now();
      if (!platform::control_service(f.handle, platform::kServiceControlStop) ||
          !wait_until([&] { return stopped(f); }, std::chrono::seconds(30))) {
        std::cerr << f.name << " did not stop\n";
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // The next start waits for this process to end; wait for its copy's pipe to go as well.
      wait_until([&] { return !launched_copy(pipes); }, std::chrono::seconds(10));
    }
    std::sort(ms.begin(), ms.end());
    std::cout << "  " << f.name << ": " << ms[ms.size() / 2] << " ms (min " << ms.front()
              << ", max " << ms.back() << ")\n";
  }

  // Idle CPU: all three running, nothing to do.
  std::vector<std::pair<std::string, std::uint32_t>> processes = {
      {"zelvo-scm", static_cast<std::uint32_t>(scm)}};
  for (auto& f : flavours) {
    if (!platform::start_service(f.handle) ||
        !wait_until([&] { return started(f); }, std::chrono::seconds(20)))
      return 1;
    processes.emplace_back(f.name, status_of(f.handle)->process_id);
  }
  processes.emplace_back("desktop copy", *launched_copy(pipes));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::uint64_t> before;
  for (const auto& [name, pid] : processes) before.push_back(cpu_ns(pid).value_or(0));
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double window_ns = 1e9 * idle_seconds;
  std::cout << "idle CPU over " << idle_seconds << " s (share of one core):\n";
  for (std::size_t i = 0; i < processes.size(); ++i) {
    const std::uint64_t used = cpu_ns(processes[i].second).value_or(before[i]) - before[i];
    std::cout << "  " << processes[i].first << ": " << 100.0 * static_cast<double>(used) / window_ns
              << " %\n";
  }

  platform::posix::shutdown_service_manager();
  int status = 0;
  ::waitpid(scm, &status, 0);
  fs::remove_all(root);
  return 0;
}
