// Fuzzes the session driver's inbound dispatch: a stream of signaling messages into a driver with
// two live sessions, one verified with a real controller and one still in its handshake.
//
// The input is cut at newlines; each line is one inbound message, in which "$A" and "$B" stand for
// the two session identifiers and "$R" for a record that the verified session's controller sealed
// around the rest of the line taken as an application payload. The driver must take every stream
// without crashing, and a pass must either go on or end with an outcome or one code.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "headless/session_driver.hpp"
#include "headless/test_link.hpp"
#include "headless/test_worker.hpp"
#include "machine_store/peer_trust.hpp"
#include "peer/host_channel.hpp"
#include "zelvo/common/codec.hpp"

namespace {

using namespace zelvo;
namespace dp = zelvo::desktop_protocol;

// Both identifiers appear in the grants answer and replace "$A" and "$B" in fuzzed lines; only
// session A's controller completes the handshake.
const std::string kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kHostDevice(64, 'a');
const std::string kControllerDevice = "6f1e4a5b-0c2d-4e3f-8a9b-0c1d2e3f4a5b";

// Builds one active managed grant for `id`, whose "hostLoginId", host device and controller device
// match the driver configuration and the session context used below.
std::string grant(const std::string& id) {
  return R"({"id":")" + id +
         R"(","hostLoginId":"login-1","mode":"managed","state":"active","leaseMs":10000,)"
         R"("hostAccessMode":"machine","hostDevice":{"id":")" +
         kHostDevice + R"("},"controllerDevice":{"id":")" + kControllerDevice +
         R"("},"inputAllowed":true})";
}

// Prepares a throwaway machine root under the temp directory, named by process id, trusts the
// fixed controller key there and keeps the host's public key for the controller to check.
struct Machine {
  Machine() {
    root = std::filesystem::temp_directory_path() /
           ("zelvo-fuzz-dispatch-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id left, so the store starts empty.
    std::filesystem::remove_all(root);
    for (const char* dir : {"ProgramData", "Program Files", "system"}) {
      std::filesystem::create_directories(root / dir);
      std::filesystem::permissions(root / dir, std::filesystem::perms(0755));
    }
    ::setenv("ZELVO_MACHINE_ROOT", root.c_str(), 1);
    std::ofstream(root / "system/console") << R"({"session":1,"user":"S-1-5-18"})";
    noise::SecretKey k;
    std::fill(k.data(), k.data() + k.size(), 0x22);
    controller = noise::KeyPair::from_private(k.view()).value();
    auto summary = machine_store::replace_trusted_controllers(
        std::vector<std::string>{hex_encode(controller->public_key())});
    if (!summary) std::abort();
    // The summary gives the host key as hex; it fills `host_key`, the only host the controller
    // will accept.
    auto host = hex_decode(summary->public_key);
    std::copy(host->begin(), host->end(), host_key.begin());
  }
  std::filesystem::path root;
  std::optional<noise::KeyPair> controller;
  noise::PublicKey host_key{};
};

// Built once per process and shared by every input, so the store and keys are not rebuilt per run.
Machine& machine() {
  static Machine m;
  return m;
}

// Moving past each replacement by `to.size()` keeps inserted text from being scanned again, e.g.
// "$A$A" becomes two identifiers in one pass.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Machine& m = machine();
  RealClock clock;
  StopSignal stop;
  headless::testing::FakeLink link;
  link.set_grants("[" + grant(kA) + "," + grant(kB) + "]");
  std::vector<std::unique_ptr<headless::testing::WorkerModel>> models;
  std::vector<std::unique_ptr<dp::testing::ScriptedWorker>> workers;
  headless::DriverHooks hooks;
  // Each worker the driver starts gets a pipe pair: the client end feeds a scripted worker
  // answering from its own model, the server end becomes the driver's worker session.
  hooks.start_worker = [&](const std::filesystem::path&, std::string_view id, std::uint32_t,
                           Clock& c) -> Result<std::unique_ptr<dp::WorkerSession>> {
    auto pair = dp::testing::make_pipe_pair();
    if (!pair) return fail(code::service_worker_unavailable);
    auto* model = models.emplace_back(std::make_unique<headless::testing::WorkerModel>()).get();
    workers.push_back(std::make_unique<dp::testing::ScriptedWorker>(
        std::move(pair->client), [model](const std::string& r) { return model->answer(r); }));
    return std::make_unique<dp::WorkerSession>(std::string(id), std::move(pair->server),
                                               platform::ProcessHandle(), c);
  };
  hooks.secure_attention = [](std::uint32_t, std::optional<Instant>) -> Status { return {}; };
  {
    headless::SessionDriver driver(
        headless::DriverConfig{
            json::parse_strict(R"({"features":{"endToEnd":1},"type":"authenticated"})").value(),
            "login-1", kHostDevice, "/nowhere/zelvo-desktop.exe", stop, clock, hooks},
        link);
    // The first pass must leave both granted sessions live; anything else means the setup, not the
    // input, failed.
    if (!driver.start() || !driver.pass()) std::abort();
    if (driver.live_sessions() != 2) std::abort();

    // The controller of session A completes its handshake.
    auto context = peer::make_session_context(kA, kHostDevice, kControllerDevice, kHostDevice);
    auto controller = peer::ControllerChannel::start(*m.controller, *context);
    // Numbers the outer data envelopes from 1 across handshake and fuzzed records alike.
    std::uint64_t envelope = 0;
    auto wrap = [&](const std::string& id, std::string_view payload) {
      return R"({"type":"data","sessionId":")" + id + R"(","sequence":)" +
             std::to_string(++envelope) + R"(,"payload":)" + std::string(payload) + "}";
    };
    link.push(wrap(kA, controller->first_message().value()));
    if (!driver.pass()) std::abort();
    auto step2 = link.envelope(kA, 0);
    const noise::PublicKey hosts[] = {m.host_key};
    auto answer = controller->answer(*step2, hosts);
    if (!answer) std::abort();
    // The controller's answer is pushed in order; after the next pass session A is verified.
    for (const auto& payload : *answer) link.push(wrap(kA, payload));
    if (!driver.pass()) std::abort();

    // The fuzzed stream.
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Inner application sequence, separate from `envelope`; it advances even when the record is
    // not sealed.
    std::uint64_t secure = 0;
    std::size_t lines = 0;
    // At most 64 lines per input, counting "$R" lines, bound each run.
    while (!input.empty() && lines++ < 64) {
      const auto cut = input.find('\n');
      std::string line(input.substr(0, cut));
      input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
      // The rest of the line goes in raw as the payload, so "$R{}" seals
      // {"payload":{},"sequence":1,"sessionId":...} and non-JSON text yields a message the host
      // must refuse.
      if (line.starts_with("$R")) {
        const std::string message = R"({"payload":)" + line.substr(2) + R"(,"sequence":)" +
                                    std::to_string(++secure) + R"(,"sessionId":")" + kA + "\"}";
        auto* transport = controller->transport();
        if (transport == nullptr) continue;
        auto records = transport->seal_message_bytes(as_bytes(message));
        if (!records) continue;
        for (const auto& record : *records) link.push(wrap(kA, record));
        continue;
      }
      line = replace_all(replace_all(std::move(line), "$A", kA), "$B", kB);
      // Non-JSON lines are dropped; the link only receives strict JSON.
      if (auto value = json::parse_strict(line)) link.push(line);
    }
    // Drains what the stream queued, stopping at the first pass that fails or reports an outcome.
    for (int i = 0; i < 2; ++i) {
      auto outcome = driver.pass();
      if (!outcome || *outcome) break;
    }
  }
  return 0;
}
