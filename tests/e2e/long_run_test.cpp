// The long-run check, outside the default test command (it takes minutes):
//
//   build/<preset>/tests/e2e/zelvo_long_run [--gtest_filter=...]     (ZELVO_LONG_RUN_ROUNDS=N)
//
// One simulated machine enrolled through the enrollment pipe, then rounds of sessions with the
// controller coming and going, and on the way: the server frozen and thawed twice (its process
// stopped, then continued: it keeps its state, as a restarted server with its database would), the
// desktop worker killed once, the machine-host service killed once (the service manager starts it
// again after 5 s), and the controller key rotated. At the end: no process of this machine left
// behind, no pipe or socket file left, the journal balanced, the registration readable, and the
// service's resident memory at the start and at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "lab.hpp"
#include "machine_store/registration.hpp"

namespace zelvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::ChildProcess;
using lab::count_of;
using lab::events;
using lab::eventually;

std::uint64_t resident_kib(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Processes whose command line names this machine's root.
std::vector<std::string> processes_of(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    for (auto& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(root.string()) != std::string::npos &&
        std::stoi(name) != static_cast<int>(::getpid()))
      found.push_back(name + ": " + cmdline);
  }
  return found;
}

TEST(LongRun, SessionsComeAndGoThroughFaultsWithoutLeaks) {
  const char* rounds_text = std::getenv("ZELVO_LONG_RUN_ROUNDS");
  const int rounds = rounds_text ? std::max(6, std::atoi(rounds_text)) : 12;
  const fs::path root =
      fs::temp_directory_path() / ("zelvo-long-run-" + std::to_string(::getpid()));
  fs::remove_all(root);
  std::optional<lab::Lab> machine;
  machine.emplace(lab::Programs::in(ZELVO_BINARY_DIR), root);
  lab::Lab& lab = *machine;
  fs::path key = root / "controller-1.key";
  ASSERT_TRUE(lab.install() && lab.set_console(1, "S-1-5-18", false) && lab.start_server() &&
              lab.start_manager() && lab.enroll_through_pipe("Muhasebe-PC", key) &&
              lab.wait_online(30s))
      << lab.error();
  const std::uint64_t rss_start = resident_kib(lab.service_process_id());

  int sessions = 0;
  for (int round = 0; round < rounds; ++round) {
    std::cout << "round " << round + 1 << "/" << rounds << std::endl;
    auto args = lab.controller_run(key);
    args.insert(args.end(), {"--input", "--seconds", "3", "--actions", "ping,move:0.5:0.5,ping"});
    ChildProcess controller(args, root / ("controller-" + std::to_string(round) + ".out"));
    const bool verified =
        eventually([&] { return !events(controller.output(), "verified").empty(); }, 60s);
    EXPECT_TRUE(verified) << "round " << round << ": " << controller.output();
    if (verified) ++sessions;

    switch (round % 6) {
      case 1:  // the server freezes mid-session, then comes back
      case 4:
        ::kill(lab.server_pid(), SIGSTOP);
        std::this_thread::sleep_for(4s);
        ::kill(lab.server_pid(), SIGCONT);
        break;
      case 2:  // the desktop worker dies
        if (round == 2) {
          ChildProcess kill({"/usr/bin/pkill", "-KILL", "-f",
                             lab.installed_desktop().string() + " --service-desktop-worker"},
                            root / "pkill.out");
          kill.wait(10s);
        }
        break;
      case 5:  // a new controller key replaces the old one
        key = root / ("controller-" + std::to_string(round) + ".key");
        {
          ChildProcess made({lab::Programs::in(ZELVO_BINARY_DIR).controller.string(), "key",
                             "--key", key.string()},
                            root / "key.out");
          ASSERT_EQ(made.wait(30s), 0);
          auto printed = json::parse_strict(made.output());
          ASSERT_TRUE(printed);
          ASSERT_TRUE(lab.request(
              "peer_trust", {"--peer-keys", std::string(printed->at("publicKey").get_string())}))
              << lab.error();
        }
        break;
      default:
        break;
    }
    controller.end();
    if (round == 3) {
      // The service dies between sessions (a killed process cannot journal the end of a session
      // it was serving); its failure actions start it again after 5 s.
      ASSERT_TRUE(eventually(
          [&] {
            const std::string journal = lab.journal();
            return count_of(journal, "connection_started") == count_of(journal, "connection_ended");
          },
          30s));
      const std::uint32_t pid = lab.service_process_id();
      ASSERT_NE(pid, 0u);
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      EXPECT_TRUE(eventually(
          [&] {
            const auto now = lab.service_process_id();
            return now != 0 && now != pid;
          },
          30s))
          << lab.service_state();
    }
    ASSERT_TRUE(lab.wait_online(60s)) << lab.error();
  }
  // Every session started has ended once the last grant is gone.
  EXPECT_TRUE(eventually(
      [&] {
        const std::string journal = lab.journal();
        return count_of(journal, "connection_started") == count_of(journal, "connection_ended");
      },
      30s))
      << lab.journal();
  const std::uint64_t rss_end = resident_kib(lab.service_process_id());
  std::cout << "sessions verified: " << sessions << " of " << rounds
            << "; journal starts: " << count_of(lab.journal(), "connection_started")
            << "; service resident memory: " << rss_start << " KiB at the start (first process), "
            << rss_end << " KiB at the end (the process the manager restarted)" << std::endl;
  EXPECT_TRUE(machine_store::load_registration().has_value());

  // Withdraw, remove the services, stop everything: nothing of this machine is left running.
  EXPECT_TRUE(lab.request("disable", {})) << lab.error();
  ChildProcess remove({lab.installed_servis().string(), "--remove-services"}, root / "remove.out");
  EXPECT_EQ(remove.wait(60s), 0) << remove.output();
  machine.reset();
  EXPECT_TRUE(eventually([&] { return processes_of(root).empty(); }, 10s));
  for (const auto& p : processes_of(root)) ADD_FAILURE() << "left running: " << p;
  std::vector<std::string> sockets;
  for (const auto& entry : fs::recursive_directory_iterator(root / "system"))
    if (entry.is_socket()) sockets.push_back(entry.path().string());
  for (const auto& s : sockets) ADD_FAILURE() << "socket left: " << s;
  if (!::testing::Test::HasFailure()) fs::remove_all(root);
}

}  // namespace
}  // namespace zelvo::e2e
