// The enrollment the way the product does it: the installed reference desktop application creates
// the pipe, starts the installed ZelvoServis.exe with --enroll-machine and writes one request; the
// machine is fresh, the server is the development server, PowerShell is the simulated machine's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine_enrollment/helper.hpp"
#include "machine_http/server_client.hpp"
#include "machine_store/peer_trust.hpp"
#include "machine_store/protected_file.hpp"
#include "machine_store/test_machine.hpp"
#include "platform/named_pipe.hpp"
#include "platform/process.hpp"
#include "print_queue/test_powershell.hpp"
#include "scripted_server.hpp"
#include "zelvo/common/json.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::machine_enrollment {
namespace {

namespace fs = std::filesystem;

// The built executables that SetUp copies into the simulated installation.
const fs::path kBuiltServis = ZELVO_BINARY_DIR "/apps/host/ZelvoServis.exe";
const fs::path kBuiltDesktop = ZELVO_BINARY_DIR "/tools/desktop/zelvo-desktop.exe";
const std::string kU1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kU2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The queue name and URI are built from the same two UUIDs.
const std::string kQueue = "Zelvo-" + kU1 + "-" + kU2;
const std::string kQueueUri =
    "ipp://127.0.0.1:8631/zelvo/" + kU1 + "/" + kU2 + "/00112233445566778899aabbccddeeff";

// status is the exit code, or -1 if the program did not exit normally or could not be started.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (killed after 90 s) and collects both output streams.
Outcome run(const fs::path& program, const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  // If pipe creation fails, a default Outcome with status -1 is returned.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  // In the child, dup2 puts the pipe write ends on descriptors 1 and 2 without close-on-exec, so
  // they survive execv while the original ends close; exit code 127 marks a failed exec.
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    std::vector<std::string> all = {program.string()};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into the strings of all, which stay alive until execv.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome o;
  // Both streams are drained together, so a child that fills one pipe cannot stall while the
  // parent waits on the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // Polling in 100 ms slices lets the loop check the deadline; timeouts and poll errors just
    // loop again.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // A read of zero or an error ends that stream; its fd is set to -1 so poll ignores it.
      if (n > 0) {
        (i == 0 ? o.out : o.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // A stream still open at the deadline means the child may still be running; it is killed so
  // waitpid cannot block.
  if (open > 0) ::kill(pid, SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal, the kill above included, yields -1.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

class EnrollmentProcess : public ::testing::Test {
 protected:
  // Copies the built binaries into Program Files/Zelvo under the test machine root and points
  // ProgramFiles at it, so the programs run from the installation path.
  void SetUp() override {
    const fs::path dir = machine_.root() / "Program Files" / "Zelvo";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    servis_ = dir / "ZelvoServis.exe";
    desktop_ = dir / "zelvo-desktop.exe";
    fs::copy_file(kBuiltServis, servis_);
    fs::copy_file(kBuiltDesktop, desktop_);
    ::setenv("ProgramFiles", (machine_.root() / "Program Files").c_str(), 1);
    print_queue::testing::install_powershell(machine_.root(), ZELVO_POWERSHELL_STANDIN);
  }
  // Removes the ProgramFiles variable that SetUp set.
  void TearDown() override { ::unsetenv("ProgramFiles"); }

  // Starts the development server, which writes its CA certificate into the machine root, then
  // writes the network file with the server host, port and that certificate.
  void start_devserver() {
    devserver_ = std::make_unique<devserver::DevServerProcess>(
        ZELVO_BINARY_DIR "/tools/devserver/devserver", machine_.root() / "devserver-ca.pem");
    ASSERT_NE(devserver_->port(), 0);
    std::ifstream in(machine_.root() / "devserver-ca.pem");
    devserver::write_network_file(
        machine_.root(), machine_http::kServerHost, devserver_->port(),
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  // Runs the installed desktop application with --enroll followed by the given action and options.
  Outcome request(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--enroll"};
    all.insert(all.end(), args.begin(), args.end());
    return run(desktop_, all);
  }
  // Parses stdout strictly as the reply; on failure both streams are reported and a default value
  // is returned so the test can go on.
  static json::Value reply_of(const Outcome& o) {
    auto value = json::parse_strict(o.out);
    EXPECT_TRUE(value.has_value()) << o.out << o.err;
    return value ? *value : json::Value();
  }

  machine_store::testing::TestMachine machine_;
  fs::path servis_;
  fs::path desktop_;
  std::unique_ptr<devserver::DevServerProcess> devserver_;
};

TEST_F(EnrollmentProcess, PeerTrustAndPrinterThroughThePipe) {
  auto o = request({"peer_trust"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const auto first = reply_of(o);
  // The first peer_trust call creates a key whose hex public key is 64 characters, with no
  // controllers yet.
  EXPECT_EQ(first.at("peerTrust").at("publicKey").as_string().size(), 64u);
  EXPECT_TRUE(first.at("peerTrust").at("controllers").as_array().empty());
  EXPECT_EQ(first.at("serviceName"), "ZelvoMachineHost");

  const std::string key(64, 'c');
  // The upper-case copy of the same key collapses into one controller, so only the lower-case key
  // is stored, and the public key stays the same across calls.
  o = request({"peer_trust", "--peer-keys", key + "," + std::string(64, 'C')});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(reply_of(o).at("peerTrust").at("controllers"), json::Array{json::Value(key)});
  EXPECT_EQ(reply_of(o).at("peerTrust").at("publicKey"), first.at("peerTrust").at("publicKey"));
  EXPECT_EQ(machine_store::load_peer_trust()->controllers, std::vector<std::string>{key});

  o = request({"printer_install", "--printer", kQueue, kQueueUri});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const auto printer = reply_of(o);
  EXPECT_EQ(printer.at("printer").at("name").as_string(), kQueue);
  EXPECT_EQ(printer.at("printer").at("driver"), "Microsoft IPP Class Driver");
  EXPECT_EQ(printer.at("serviceName"), "");
  // The queue is locked down to the requester's user (root here: LocalSystem).
  const auto stored = print_queue::testing::stored_queue(machine_.root(), kQueue);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(std::string(stored->at("permissionSddl").as_string()).find(";;;S-1-5-18)"),
            std::string::npos);

  // A failing action gets the failure reply.
  o = request({"printer_install", "--printer", kQueue, kQueueUri});
  // Installing the same queue a second time fails: exit status 1, a print_queue_lookup code, no
  // printer member, and the failure reply names the machine-host service.
  EXPECT_EQ(o.status, 1);
  const auto again = reply_of(o);
  EXPECT_TRUE(again.at("error").as_string().starts_with("print_queue_lookup_"));
  EXPECT_FALSE(again.as_object().contains("printer"));
  EXPECT_EQ(again.at("serviceName"), "ZelvoMachineHost");
}

TEST_F(EnrollmentProcess, HandledRequestsThatFailGetTheFailureReply) {
  // The request is handled but fails; the reply has enrolled false, empty names and the error
  // code, and stdout ends in a newline.
  start_devserver();
  const std::string enroll_request =
      R"({"action":"enroll","deviceName":"Muhasebe-PC","unattended":false,"ticket":"ticket-0000000000000000"})";
  const auto o = request({"enroll", "--request", enroll_request});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out,
            "{\"enrolled\":false,\"serviceName\":\"ZelvoMachineHost\",\"identityName\":\"\","
            "\"ownerName\":\"\",\"error\":\"machine_enrollment_protocol_invalid\"}\n");
  EXPECT_EQ(o.err, "Error: \"machine_enrollment_protocol_invalid\"\n");
  // The failed enrollment leaves no machine data directory behind.
  EXPECT_FALSE(fs::exists(machine_.data_directory()));
}

TEST_F(EnrollmentProcess, UnreadableRequestsAndForeignCallersGetNoReply) {
  std::string oversized =
      R"({"action":"peer_trust","deviceName":"","unattended":false,"ticket":"","pad":""})";
  // Pads the pad member just before its closing quote and brace so the request is exactly 8193
  // bytes, which the helper must refuse.
  oversized.insert(oversized.size() - 2, 8193 - oversized.size(), 'p');
  ASSERT_EQ(oversized.size(), 8193u);
  // Oversized, truncated, duplicate-member and wrongly typed requests: none is read, so the helper
  // reports the protocol code, the desktop side reports no reply, and stdout stays empty.
  const std::vector<std::string> bad_requests = {
      oversized,
      R"({"action":"peer_trust","deviceName":"","unattended":false,"ticket":"")",
      R"({"action":"peer_trust","action":"peer_trust","deviceName":"","unattended":false,"ticket":""})",
      R"({"action":"peer_trust","deviceName":"","unattended":"false","ticket":""})",
  };
  for (const auto& text : bad_requests) {
    const auto o = request({"peer_trust", "--request", text});
    EXPECT_EQ(o.status, 1) << text.substr(0, 80);
    EXPECT_EQ(o.out, "") << text.substr(0, 80);
    EXPECT_EQ(o.err,
              "Error: \"machine_enrollment_protocol_invalid\"\n"
              "Error: \"machine_enrollment_no_reply\"\n")
        << text.substr(0, 80);
  }
  // A copy of the desktop application outside the installation is not the installed one.
  const auto foreign = run(kBuiltDesktop, {"--enroll", "peer_trust", "--servis", servis_.string()});
  // The build-tree copy is refused because its image is not the installed desktop application.
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.out, "");
  EXPECT_EQ(
      foreign.err,
      "Error: \"machine_enrollment_protocol_invalid\"\nError: \"machine_enrollment_no_reply\"\n");
  // Nothing was created.
  EXPECT_FALSE(fs::exists(machine_.data_directory()));
}

// Calls serve_enrollment_request in-process on a pipe that nobody writes to; under a TestClock it
// gives up after kRequestDeadline with the protocol code.
TEST(EnrollmentHelper, ARequestThatComesLateIsRefused) {
  machine_store::testing::TestMachine machine;
  const std::string name = std::string(platform::kPipePrefix) + "zelvo-machine-enroll-" +
                           Uuid::generate_v4().to_string();
  // A DACL that grants generic all only to SYSTEM.
  auto descriptor = platform::parse_sddl("D:(A;;GA;;;SY)");
  ASSERT_TRUE(descriptor.has_value());
  auto pipe = platform::create_named_pipe(name, *descriptor, 16384, 16384);
  ASSERT_TRUE(pipe.has_value());
  // This test process is the caller: its own image stands for the desktop application.
  const auto self = platform::running_executable_path();
  ASSERT_TRUE(self.has_value());
  // The installed desktop path is this test's own canonical image; the servis path does not exist.
  const service::InstalledApplication installed{fs::canonical(*self), "/nowhere/ZelvoServis.exe"};
  TestClock clock;
  const Instant start = clock.now();
  const auto served =
      serve_enrollment_request(name, static_cast<std::uint32_t>(::getpid()), installed,
                               {system_service_installation(), legal::Catalog::embedded(), clock});
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error(), code::machine_enrollment_protocol_invalid);
  // The elapsed simulated time shows the helper waited out the whole deadline before refusing.
  EXPECT_GE(clock.now() - start, kRequestDeadline);
  ASSERT_EQ(platform::connect_named_pipe(*pipe), platform::PipeConnect::closing);

  // A caller that is not the desktop application is refused before the pipe is opened.
  const auto other =
      serve_enrollment_request(name, static_cast<std::uint32_t>(::getppid()), installed,
                               {system_service_installation(), legal::Catalog::embedded(), clock});
  // The parent process's image is not installed's desktop path, so the request is refused with the
  // same code.
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), code::machine_enrollment_protocol_invalid);
}

}  // namespace
}  // namespace zelvo::machine_enrollment
