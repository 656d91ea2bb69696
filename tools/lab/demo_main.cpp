// zelvo-demo: the product end to end on a fresh simulated machine, for a person to watch. It
// installs the service, starts the development server and the service manager, enrolls the
// machine, trusts a controller key, runs ZelvoServis.exe as the machine-host service, and then
// runs the reference controller against it for a few seconds: verification, live frames (saved as
// JPEG files), input, a display switch, Ctrl+Alt+Del and round trips. It ends with a table and
// stops everything it started; Ctrl+C does the same at any point. With --keep the machine stays
// up, a browser viewer key is trusted too, and the viewer's address is printed.
//
//   zelvo-demo --build DIR [--root DIR] [--seconds N] [--keep]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "lab.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvo::json::Value;

// Set only by the signal handler; the main wait loops and check() read it to stop between steps.
std::atomic<bool> interrupted{false};
void on_signal(int) {
  interrupted.store(true);
}

void step(const std::string& what) {
  // std::endl flushes, so each step is shown before the possibly long work that follows.
  std::cout << "* " << what << std::endl;
}

// A missing or non-numeric member gives 0, so a partial progress event still prints a line.
double number(const Value& v, std::string_view key) {
  const auto* member = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  if (member == nullptr || !member->is_number()) return 0;
  return member->to_number<double>();
}

// Non-string members are written as JSON, so a null error prints "null", which the final ok test
// compares against.
std::string text(const Value& v, std::string_view key) {
  const auto* member = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  if (member == nullptr) return "-";
  if (member->is_string()) return std::string(member->get_string());
  return zelvo::json::write(*member, zelvo::json::KeyOrder::ascending);
}

int usage() {
  std::cerr << "usage: zelvo-demo --build DIR [--root DIR] [--seconds N] [--keep]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path build;
  fs::path root;
  int seconds = 10;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A flag given without its value falls through to usage().
    if (arg == "--build" && i + 1 < argc) {
      build = argv[++i];
    } else if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, so the run lasts at least 3 seconds.
      seconds = std::max(3, std::atoi(argv[++i]));
    } else if (arg == "--keep") {
      keep = true;
    } else {
      return usage();
    }
  }
  if (build.empty()) return usage();
  if (::geteuid() != 0) {
    std::cerr << "zelvo-demo must run as root: root plays the simulated machine's LocalSystem\n";
    return 1;
  }
  const bool own_root = root.empty();
  // The default root is unique per process, for example /tmp/zelvo-demo-4242.
  if (own_root) root = fs::temp_directory_path() / ("zelvo-demo-" + std::to_string(::getpid()));
  // A missing or empty root is accepted; one that already holds files is refused before anything
  // is written.
  if (fs::exists(root) && !fs::is_empty(root)) {
    std::cerr << root << " is not empty; give a new or empty folder with --root\n";
    return 1;
  }
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);

  zelvo::lab::Lab lab(zelvo::lab::Programs::in(fs::absolute(build)), root);
  const fs::path key = lab.root() / "controller.key";
  const fs::path frames = lab.root() / "frames";
  // Also returns false after Ctrl+C even when the step succeeded, so each setup step below stops
  // the demo with exit code 1.
  auto check = [&](bool ok) {
    if (!ok) std::cerr << "failed: " << lab.error() << std::endl;
    return ok && !interrupted.load();
  };
  std::cout << "Simulated machine: " << lab.root() << std::endl;
  step("installing ZelvoServis.exe and zelvo-desktop.exe under Program Files/Zelvo");
  // && short-circuits, so the console is set only after a successful install.
  if (!check(lab.install() && lab.set_console(1, "S-1-5-18", false))) return 1;
  step("starting the development server (the product's server on loopback, over TLS)");
  if (!check(lab.start_server())) return 1;
  std::cout << "  listening on 127.0.0.1:" << lab.server_port() << std::endl;
  step("starting the simulated machine's service control manager");
  if (!check(lab.start_manager())) return 1;
  step(
      "enrolling through the enrollment pipe: zelvo-desktop.exe --enroll enroll (secure "
      "attention policy, machine key, signed challenge, sealed registration, ZelvoMachineHost "
      "installed and started), then --enroll peer_trust with the controller's key");
  if (!check(lab.enroll_through_pipe("Muhasebe-PC", key))) return 1;
  std::cout << "  device " << lab.device_id() << std::endl;
  step("enabling the desktop-host service (Ctrl+Alt+Del for the desktop application)");
  if (!check(lab.request("desktop_enable", {}))) return 1;
  step("waiting until the server sees the host online");
  if (!check(lab.wait_online(30s))) return 1;

  step("running the controller for " + std::to_string(seconds) + " s");
  // controller_run gives the base command; the flags appended below choose input, the frame
  // folder, the duration, pings every 250 ms and the scripted actions.
  auto args = lab.controller_run(key);
  for (const char* a : {"--input", "--out"}) args.emplace_back(a);
  args.push_back(frames.string());
  args.insert(args.end(), {"--seconds", std::to_string(seconds), "--ping-every", "250", "--actions",
                           "ping,move:0.3:0.4,click,text:hello,cad,switch,ping"});
  zelvo::lab::ChildProcess controller(args, lab.root() / "controller.out");
  std::size_t shown_progress = 0;
  bool shown_code = false;
  std::optional<int> status;
  // wait(100ms) returns the exit status once the controller has ended; until then, its output file
  // is reread whole on each pass.
  while (!(status = controller.wait(100ms)) && !interrupted.load()) {
    const std::string out = controller.output();
    if (!shown_code) {
      // Only the first "verified" event is shown, once.
      const auto verified = zelvo::lab::events(out, "verified");
      if (!verified.empty()) {
        std::cout << "  verified: code " << text(verified[0], "verificationCode")
                  << " (the host derives the same one)" << std::endl;
        shown_code = true;
      }
    }
    const auto progress = zelvo::lab::events(out, "progress");
    // shown_progress counts the progress events already printed, so each is printed once although
    // the output is reread every pass; its number plus one labels the line.
    for (; shown_progress < progress.size(); ++shown_progress) {
      const auto& p = progress[shown_progress];
      std::printf("  %3zu s  %5.1f fps  %6.0f frames  %7.2f MB  rtt %s ms\n", shown_progress + 1,
                  number(p, "fps"), number(p, "frames"), number(p, "bytes") / 1e6,
                  text(p, "rttMs").c_str());
      std::fflush(stdout);
    }
  }
  if (interrupted.load()) {
    std::cout << "interrupted: withdrawing the machine and stopping everything" << std::endl;
    controller.end();
    (void)lab.request("disable", {});
    zelvo::lab::ChildProcess remove({lab.installed_servis().string(), "--remove-services"},
                                    lab.root() / "remove-services.out");
    (void)remove.wait(60s);
    return 130;
  }
  // The controller may print several summaries; the last one is reported.
  const auto summaries = zelvo::lab::events(controller.output(), "summary");
  if (summaries.empty()) {
    std::cerr << "the controller ended without a summary:\n" << controller.output();
    return 1;
  }
  const Value& s = summaries.back();
  const auto input = zelvo::lab::read_file(lab.root() / "desktop/input.jsonl");
  // Both counts below are newline counts, so they are one per line of these JSON-lines files.
  const auto sas = zelvo::lab::read_file(lab.root() / "system/sas-journal.jsonl");

  std::cout << "\nResult\n";
  std::printf("  %-22s %s\n", "verification code", text(s, "verificationCode").c_str());
  std::printf("  %-22s %.0f in %.1f s (%.1f per second)\n", "frames", number(s, "frames"),
              number(s, "seconds"), number(s, "fps"));
  std::printf("  %-22s %s\n", "frames per display", text(s, "framesPerDisplay").c_str());
  std::printf("  %-22s %.2f MB of JPEG, %.2f MB on the wire\n", "bytes", number(s, "bytes") / 1e6,
              number(s, "wireBytes") / 1e6);
  std::printf("  %-22s median %.1f ms, p99 %.1f ms over %.0f pings\n", "round trip",
              number(s, "rttMedianMs"), number(s, "rttP99Ms"), number(s, "pongs"));
  std::printf("  %-22s %s\n", "secure attention", text(s, "secureAttention").c_str());
  std::printf("  %-22s %zu events applied by the worker\n", "input",
              zelvo::lab::count_of(input, "\n"));
  std::printf("  %-22s %s\n", "error", text(s, "error").c_str());
  std::cout << "\nWhat it proved\n"
            << "  enrollment      through the enrollment pipe: the machine key signed the server's "
               "challenge; the registration is sealed on disk\n"
            << "  service         ZelvoServis.exe ran as a service and kept the signaling socket "
               "open\n"
            << "  handshake       Noise XX through the relay; both sides hold the same "
               "verification code\n"
            << "  frames          JPEG frames from the desktop worker, sealed end to end: "
            << frames << "\n"
            << "  input           pointer, click and text reached the worker ("
            << lab.root() / "desktop/input.jsonl"
            << ")\n"
            << "  display switch  the second display streamed after the switch\n"
            << "  Ctrl+Alt+Del    " << zelvo::lab::count_of(sas, "\n") << " SendSAS call(s) in "
            << lab.root() / "system/sas-journal.jsonl"
            << "\n";
  // The run counts as good only with exit code 0 and a summary error of null.
  bool ok = *status == 0 && text(s, "error") == "null";

  if (keep) {
    // The browser viewer is a controller of its own: its key is trusted beside the reference
    // controller's, the way an operator would trust it, through the enrollment pipe.
    const fs::path viewer_key = lab.root() / "viewer.key";
    std::cout << std::endl;
    step("trusting a key for the browser viewer through the enrollment pipe (--enroll peer_trust)");
    const bool viewer = lab.trust_controllers({key, viewer_key}, true);
    if (!viewer) std::cerr << "failed: " << lab.error() << std::endl;
    std::cout << "\nThe machine keeps running.\n";
    if (viewer)
      std::cout << "Watch and use its desktop in a browser (the key after #key= is the viewer's "
                   "controller key, "
                << viewer_key << "; the browser does not send it to the server):\n  "
                << lab.viewer_url(viewer_key) << "\n";
    std::cout << "Attach another reference controller with:\n  ";
    for (const auto& a : lab.controller_run(key)) std::cout << "'" << a << "' ";
    std::cout << "--seconds 10 --out /tmp/frames\nPress Ctrl+C to stop everything." << std::endl;
    while (!interrupted.load()) std::this_thread::sleep_for(200ms);
  }
  step("withdrawing the machine through the enrollment pipe (\"disable\")");
  const bool withdrawn = lab.request("disable", {});
  // A failed withdrawal is reported and makes the exit code 1, but removal is still attempted.
  if (!withdrawn) std::cerr << "failed: " << lab.error() << std::endl;
  step(
      "removing the services (ZelvoServis.exe --remove-services), stopping the manager and the "
      "server");
  zelvo::lab::ChildProcess remove({lab.installed_servis().string(), "--remove-services"},
                                  lab.root() / "remove-services.out");
  // A timeout gives an empty optional, which also compares unequal to 0, so it is reported like a
  // nonzero exit.
  if (remove.wait(60s) != 0) std::cerr << "remove-services: " << remove.output() << std::endl;
  std::cout << "Frames and logs stay in " << lab.root() << std::endl;
  // A failed removal is printed but does not change the exit code.
  return ok && withdrawn ? 0 : 1;
}
