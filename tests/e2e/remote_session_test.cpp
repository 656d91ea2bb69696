// A remote session end to end, every party its own process: the development server, the service
// control manager of a fresh simulated machine running ZelvoServis.exe as its machine-host
// service, the reference desktop worker the service starts, and the reference controller.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "lab.hpp"

namespace zelvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::ChildProcess;
using lab::count_of;
using lab::events;
using lab::eventually;
using lab::read_file;

fs::path fresh_root() {
  static int counter = 0;
  const fs::path root = fs::temp_directory_path() / ("zelvo-e2e-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(counter++));
  fs::remove_all(root);
  return root;
}

class RemoteSession : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = lab_.root() / "controller.key";
    ASSERT_TRUE(lab_.bring_up(key_)) << lab_.error();
    root_ = lab_.root();
  }
  void TearDown() override {
    lab_.stop_machine_host();
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(root_, ec);
  }

  std::unique_ptr<ChildProcess> controller(const std::vector<std::string>& extra,
                                           const std::string& name) {
    auto args = lab_.controller_run(key_);
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(args, root_ / (name + ".out"));
  }
  int run_tool(std::vector<std::string> args) {
    ChildProcess tool(std::move(args), root_ / "tool.out");
    return tool.wait(30s).value_or(-1);
  }
  std::string journal() { return lab_.journal(); }

  lab::Lab lab_{lab::Programs::in(ZELVO_BINARY_DIR), fresh_root()};
  fs::path root_;
  fs::path key_;
};

TEST_F(RemoteSession, AControllerGetsLiveFramesAndWorkingInputThroughTheService) {
  const fs::path frames = root_ / "frames";
  // One action a second from the first second on: the switch comes about 6 s in, 3 s before the
  // end.
  auto c = controller({"--input", "--seconds", "9", "--out", frames.string(), "--ping-every", "200",
                       "--actions", "ping,move:0.25:0.5,click,cad,text:hi,switch,ping"},
                      "controller");
  ASSERT_TRUE(c->wait(90s)) << c->output();
  const std::string output = c->output();
  const auto summary = events(output, "summary");
  ASSERT_EQ(summary.size(), 1u) << output;
  const auto& s = summary[0].as_object();
  EXPECT_TRUE(s.at("error").is_null()) << output;
  EXPECT_EQ(s.at("verificationCode").as_string().size(), 16u);
  EXPECT_GT(s.at("frames").to_number<double>(), 20) << output;
  EXPECT_GT(s.at("pongs").to_number<double>(), 0) << output;

  // Frames of both displays were saved as JPEG images of their size.
  for (const char* display : {"DISPLAY1", "DISPLAY2"}) {
    bool found = false;
    for (const auto& entry : fs::directory_iterator(frames)) {
      if (entry.path().filename().string().find(display) == std::string::npos) continue;
      const std::string image = read_file(entry.path());
      ASSERT_GE(image.size(), 4u);
      EXPECT_EQ(static_cast<unsigned char>(image[0]), 0xFF);
      EXPECT_EQ(static_cast<unsigned char>(image[1]), 0xD8);
      found = true;
    }
    EXPECT_TRUE(found) << display << " in " << output;
  }
  // The switch reached the second display and cost no more than a few frame intervals: a stream
  // held back until the 3 s give-up would show next to no frames of it.
  const auto& per_display = s.at("framesPerDisplay").as_object();
  ASSERT_EQ(per_display.size(), 2u) << output;
  EXPECT_GE(per_display.at("\\\\.\\DISPLAY2").to_number<double>(), 15) << output;

  // Input reached the worker, Ctrl+Alt+Del the secure attention journal.
  const std::string input = read_file(root_ / "desktop/input.jsonl");
  EXPECT_NE(input.find("MouseMove"), std::string::npos) << input;
  EXPECT_NE(input.find("MouseButtonDown"), std::string::npos) << input;
  EXPECT_NE(input.find("TextInput"), std::string::npos) << input;
  const auto& secure = s.at("secureAttention").as_array();
  ASSERT_EQ(secure.size(), 1u) << output;
  EXPECT_EQ(secure[0].as_string(), "requested");
  EXPECT_FALSE(read_file(root_ / "system/sas-journal.jsonl").empty());

  // The controller ended its grant: the session ends at the next grants poll.
  EXPECT_TRUE(eventually([&] { return count_of(journal(), "connection_ended") == 1; }))
      << journal();
  EXPECT_EQ(count_of(journal(), "connection_started"), 1u);

  // The service stops on request with exit code 0.
  EXPECT_EQ(lab_.stop_machine_host(), std::optional<std::uint32_t>(0));
}

TEST_F(RemoteSession, AKilledWorkerEndsItsSessionAndTheNextOneWorks) {
  auto first = controller({"--input", "--seconds", "20"}, "first");
  ASSERT_TRUE(eventually([&] { return !events(first->output(), "verified").empty(); }, 30s))
      << first->output();
  // The worker of that session is the only one running from this machine's installation.
  ASSERT_TRUE(eventually([&] {
    return run_tool({"/usr/bin/pkill", "-KILL", "-f",
                     lab_.installed_desktop().string() + " --service-desktop-worker"}) == 0;
  }));
  EXPECT_TRUE(eventually([&] { return count_of(journal(), "connection_ended") == 1; }, 30s))
      << journal();
  first->end();

  auto second = controller({"--seconds", "3"}, "second");
  ASSERT_TRUE(second->wait(60s)) << second->output();
  const auto summary = events(second->output(), "summary");
  ASSERT_EQ(summary.size(), 1u) << second->output();
  EXPECT_GT(summary[0].at("frames").to_number<double>(), 5) << second->output();
  EXPECT_TRUE(eventually([&] { return count_of(journal(), "connection_ended") == 2; }))
      << journal();
  EXPECT_EQ(count_of(journal(), "connection_started"), 2u);
}

TEST_F(RemoteSession, AServerThatGoesAwayIsReconnectedAndNoSessionIsLeftOpen) {
  auto c = controller({"--seconds", "60"}, "during");
  ASSERT_TRUE(eventually([&] { return !events(c->output(), "verified").empty(); }, 30s))
      << c->output();
  // The server stops answering (its process is frozen, its connections stay open): the driver's
  // next request times out, its session ends, and the run loop keeps trying.
  ASSERT_EQ(::kill(lab_.server_pid(), SIGSTOP), 0);
  EXPECT_TRUE(eventually([&] { return count_of(journal(), "connection_ended") == 1; }, 30s))
      << journal();
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::kill(lab_.server_pid(), SIGCONT), 0);
  c->end();
  const auto back = std::chrono::steady_clock::now();
  // A new session works once the run loop has reconnected.
  auto after = controller({"--seconds", "2"}, "after");
  ASSERT_TRUE(eventually([&] { return !events(after->output(), "verified").empty(); }, 30s))
      << after->output();
  std::cout << "a new session verified "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - back)
                   .count()
            << " ms after the server came back\n";
  ASSERT_TRUE(after->wait(60s));
  // Every session started has ended.
  EXPECT_TRUE(eventually([&] { return count_of(journal(), "connection_ended") == 2; }))
      << journal();
  EXPECT_EQ(count_of(journal(), "connection_started"), 2u);
}

// The run loop's start checks, through the real service: a helper path that is not the installed
// desktop application ends the run before any network activity, and the service stops with exit
// code 1 instead of coming online.
TEST(MachineHostStart, AForeignHelperStopsTheServiceWithExitCodeOne) {
  lab::Lab lab(lab::Programs::in(ZELVO_BINARY_DIR), fresh_root());
  const fs::path key = lab.root() / "controller.key";
  ASSERT_TRUE(lab.install() && lab.set_console(1, "S-1-5-18", false) && lab.start_server() &&
              lab.enroll("Muhasebe-PC") && lab.trust_controller(key) && lab.start_manager())
      << lab.error();
  ASSERT_TRUE(lab.start_machine_host(lab.installed_servis())) << lab.error();
  EXPECT_EQ(lab.stopped_exit_code(30s), std::optional<std::uint32_t>(1)) << lab.service_state();
  auto hosts = lab.call("GET", "/v2/controller/hosts");
  ASSERT_TRUE(hosts);
  for (const auto& h : hosts->at("hosts").as_array()) EXPECT_FALSE(h.at("online").as_bool());
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(lab.root(), ec);
}

}  // namespace
}  // namespace zelvo::e2e
