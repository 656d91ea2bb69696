// A stand-in desktop worker for the channel's tests: started by the service as the desktop
// application would be, it opens the pipe named on its command line and answers requests.
//
//   fake_desktop_worker --service-desktop-worker "PIPE" SERVICE_PID SESSION_ID CONSOLE_SESSION_ID
//
// ZELVO_FAKE_WORKER chooses its behaviour: "serve" (default) answers at once; "late" connects
// after 700 ms; "never" never connects; "ignore_stop" serves but does not end on "stop". It
// writes its process id, arguments and ZELVO_SESSION_ID to $ZELVO_MACHINE_ROOT/worker-launch.txt
// (one per line) before anything else. It ends by itself after 30 seconds at the latest.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/named_pipe.hpp"
#include "zelvo/common/json.hpp"

namespace {

using namespace std::chrono_literals;
namespace platform = zelvo::platform;

constexpr std::size_t kMaxMessage = 1'810'000;

std::string reply_for(std::string_view kind) {
  if (kind == "displays")
    return R"({"error":null,"frame":null,"displays":[)"
           R"({"id":"\\\\.\\DISPLAY2","name":"Side","left":-1280,"top":0,"width":1280,"height":1024,"is_primary":false},)"
           R"({"id":"\\\\.\\DISPLAY1","name":"Main","left":0,"top":0,"width":1920,"height":1080,"is_primary":true}]})";
  if (kind == "frame")
    return R"({"frame":{"display_id":"\\\\.\\DISPLAY1","stream_generation":"g","width":2,"height":2,)"
           R"("timestamp_ms":1,"jpeg_base64":"/9j/4AAQ","format":"jpeg"}})";
  return "{}";
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("ZELVO_MACHINE_ROOT");
  const char* mode_env = std::getenv("ZELVO_FAKE_WORKER");
  const std::string mode = mode_env != nullptr ? mode_env : "serve";
  if (root != nullptr) {
    std::ofstream out(std::string(root) + "/worker-launch.txt");
    out << ::getpid() << '\n';
    for (int i = 0; i < argc; ++i) out << argv[i] << '\n';
    const char* session = std::getenv("ZELVO_SESSION_ID");
    out << (session != nullptr ? session : "-") << '\n';
  }
  if (argc != 6 || std::string_view(argv[1]) != "--service-desktop-worker") return 2;
  const auto give_up = std::chrono::steady_clock::now() + 30s;

  if (mode == "never") {
    while (std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(50ms);
    return 3;
  }
  if (mode == "late") std::this_thread::sleep_for(700ms);

  auto pipe = platform::open_named_pipe(argv[2], kMaxMessage);
  if (!pipe) return 4;
  std::vector<char> buffer(kMaxMessage);
  while (std::chrono::steady_clock::now() < give_up) {
    const auto waiting = platform::peek_named_pipe(*pipe);
    if (!waiting) return 0;  // the service closed the pipe
    if (*waiting == 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const auto n = platform::read_pipe_message(*pipe, buffer);
    if (!n) return 5;
    const auto request = zelvo::json::parse_strict(std::string_view(buffer.data(), *n));
    if (!request || !request->is_object() || !request->get_object().contains("kind")) return 6;
    const auto& kind = request->at("kind").as_string();
    const std::string_view k(kind.data(), kind.size());
    if (k == "stop") {
      if (mode == "ignore_stop") continue;
      return 0;
    }
    const std::string reply = reply_for(k);
    if (platform::write_pipe_message(*pipe, reply) != reply.size()) return 7;
  }
  return 8;
}
