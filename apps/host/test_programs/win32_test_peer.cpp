// The other process of the Windows platform tests: a pipe client, a program with a known exit
// code, output or environment, and one that runs until it is ended.
//
//   peer exit CODE
//   peer sleep                      runs until terminated (at most 60 s)
//   peer env NAME VALUE             exit 0 when NAME has VALUE in its environment, else 1
//   peer print ARG...               each argument on a line of its own on standard output
//   peer flood BYTES                that many bytes on standard output
//   peer pipe NAME SERVER_PID       opens the pipe, checks the server's process id, sends
//                                   "hello", then echoes each message back until "bye"
//   peer serve NAME USER_SID        creates the pipe for that user, echoes one message, then
//                                   runs until terminated (at most 60 s)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_pipe.hpp"
#include "platform/process.hpp"
#include "platform/security.hpp"
#include "platform/win32/wide.hpp"

namespace {

using namespace zelvo::platform;

int pipe_peer(const std::string& name, std::uint32_t server_pid) {
  auto pipe = open_named_pipe(name, 1 << 21);
  if (!pipe) return 10;
  if (named_pipe_server_process_id(*pipe) != server_pid) return 11;
  if (write_pipe_message(*pipe, "hello") != 5u) return 12;
  std::vector<char> buffer(1 << 21);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto waiting = peek_named_pipe(*pipe);
    if (!waiting) return 13;
    if (*waiting == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const auto got = read_pipe_message(*pipe, buffer);
    if (!got) return 14;
    const std::string_view message(buffer.data(), *got);
    if (message == "bye") return 0;
    if (write_pipe_message(*pipe, message) != message.size()) return 15;
  }
  return 16;
}

// Serves one client on a pipe only this user may open: echoes its first message back.
int serve(const std::string& name, const std::string& user_sid) {
  const auto descriptor = parse_sddl("D:P(A;;GA;;;" + user_sid + ")");
  if (!descriptor) return 20;
  auto pipe = create_named_pipe(name, *descriptor, 4096, 4096);
  if (!pipe) return 21;
  if (wait_for_named_pipe_client(*pipe, std::chrono::seconds(20)) != PipeWait::client) return 22;
  if (connect_named_pipe(*pipe) != PipeConnect::connected) return 23;
  char buffer[4096];
  for (int i = 0; i < 20'000; ++i) {
    const auto waiting = peek_named_pipe(*pipe);
    if (!waiting) return 24;
    if (*waiting > 0) {
      const auto got = read_pipe_message(*pipe, buffer);
      if (!got) return 25;
      if (write_pipe_message(*pipe, std::string_view(buffer, *got)) != *got) return 26;
      // The pipe goes with the process, not before: the parent checks that the name stays taken.
      ::Sleep(60'000);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 27;
}

}  // namespace

int main() {
  // The arguments as the platform layer reads them, so non-ASCII ones arrive whole.
  const std::vector<std::string> args = process_command_line();
  if (args.size() < 2) return 2;
  const std::string& mode = args[1];
  if (mode == "exit" && args.size() == 3) return std::atoi(args[2].c_str());
  if (mode == "sleep") {
    ::Sleep(60'000);
    return 0;
  }
  if (mode == "env" && args.size() == 4) {
    const auto name = zelvo::platform::win32::to_wide(args[2]);
    const auto expected = zelvo::platform::win32::to_wide(args[3]);
    if (!name || !expected) return 2;
    std::wstring value(32767, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(name->c_str(), value.data(), 32767);
    if (n == 0 || n >= 32767) return 1;
    value.resize(n);
    return value == *expected ? 0 : 1;
  }
  // Output bytes as they are, without a carriage return before each line feed.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  if (mode == "print") {
    for (std::size_t i = 2; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
    return 0;
  }
  if (mode == "flood" && args.size() == 3) {
    const std::string chunk(4096, 'f');
    for (long left = std::atol(args[2].c_str()); left > 0; left -= 4096)
      std::fwrite(chunk.data(), 1, static_cast<std::size_t>(std::min(left, 4096L)), stdout);
    return 0;
  }
  if (mode == "serve" && args.size() == 4) return serve(args[2], args[3]);
  if (mode == "pipe" && args.size() == 4)
    return pipe_peer(args[2],
                     static_cast<std::uint32_t>(std::strtoul(args[3].c_str(), nullptr, 10)));
  return 2;
}
