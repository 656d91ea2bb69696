// The simulated machine's Windows PowerShell (Windows/System32/WindowsPowerShell/v1.0/
// powershell.exe): it runs nothing but the print queue installer's own script, and does what that
// script's print management cmdlets would do on a simulated print spooler under
// system/printers/ of the machine root. A queue is one file, NAME.json, holding its name, port,
// driver, IPP URL and permission descriptor.
//
// Tests steer it with system/printers/.fault, one line:
//   fail PHASE HRESULT [MESSAGE...]  the cmdlet of that phase fails with that HResult
//   hang                             the script never ends
//   flood BYTES                      the script prints BYTES bytes and succeeds
//   driver NAME...                   queues are created with that driver
//   bom                              the success answer starts with a byte order mark
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/posix/machine.hpp"
#include "print_queue/print_queue.hpp"
#include "zelvo/common/json.hpp"

namespace fs = std::filesystem;
namespace pq = zelvo::print_queue;

namespace {

// A string thrown by the script ('exists', 'driver') is a RuntimeException.
constexpr std::int32_t kRuntimeException = -2146233087;

struct Failure {
  std::int32_t hresult = kRuntimeException;
  std::string error_id;
  std::string message;
};

struct Fault {
  std::string kind;
  std::string phase;
  std::int32_t hresult = 0;
  std::string text;
  std::size_t bytes = 0;
};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

Fault read_fault(const fs::path& spooler) {
  Fault fault;
  std::ifstream in(spooler / ".fault");
  std::string line;
  if (!std::getline(in, line)) return fault;
  std::istringstream words(line);
  words >> fault.kind;
  if (fault.kind == "fail") {
    words >> fault.phase >> fault.hresult;
    std::getline(words >> std::ws, fault.text);
  } else if (fault.kind == "flood") {
    words >> fault.bytes;
  } else if (fault.kind == "driver") {
    std::getline(words >> std::ws, fault.text);
  }
  return fault;
}

// A cmdlet's failure as the print management provider reports it.
Failure cmdlet_failure(const Fault& fault, std::string_view cmdlet) {
  char id[64];
  std::snprintf(id, sizeof id, "HRESULT 0x%08" PRIx32 ",",
                static_cast<std::uint32_t>(fault.hresult));
  return {fault.hresult, std::string(id) + std::string(cmdlet), fault.text};
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every "0x" followed by exactly eight hex digits, joined with ",".
std::string native_codes(const std::string& text) {
  std::string codes;
  for (std::size_t i = 0; i + 10 <= text.size(); ++i) {
    if (text[i] != '0' || text[i + 1] != 'x') continue;
    bool eight = true;
    for (std::size_t k = 2; k < 10; ++k) eight = eight && is_hex(text[i + k]);
    if (!eight || (i + 10 < text.size() && is_hex(text[i + 10]))) continue;
    if (!codes.empty()) codes += ',';
    codes += text.substr(i, 10);
  }
  return codes;
}

std::optional<zelvo::json::Object> read_queue(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto value = zelvo::json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value->get_object();
}

int run_script() {
  const auto spooler = zelvo::platform::posix::machine_path("system/printers");
  if (!spooler) return 1;
  std::error_code ec;
  fs::create_directories(*spooler, ec);
  const Fault fault = read_fault(*spooler);
  if (fault.kind == "hang") {
    for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
    return 1;
  }
  if (fault.kind == "flood") {
    std::cout << std::string(fault.bytes, 'x');
    return 0;
  }

  const std::string name = env("ZELVO_PRINT_NAME");
  const std::string uri = env("ZELVO_PRINT_URI");
  std::string owner = env("ZELVO_PRINT_OWNER_SID");
  const fs::path queue_file = *spooler / (name + ".json");
  std::string phase = "lookup";
  bool created = false;
  std::optional<Failure> failure;
  auto fails_here = [&] { return fault.kind == "fail" && fault.phase == phase; };

  if (fails_here())
    failure = cmdlet_failure(fault, "Get-Printer");
  else if (fs::exists(queue_file))
    failure = Failure{kRuntimeException, "exists", "exists"};

  if (!failure) {
    phase = "install";
    // The spooler refuses names it cannot store.
    if (fails_here()) {
      failure = cmdlet_failure(fault, "Add-Printer");
    } else if (name.empty() || name.find_first_of("/.") != std::string::npos) {
      failure =
          Failure{-2147024809, "HRESULT 0x80070057,Add-Printer", "The parameter is incorrect."};
    } else {
      zelvo::json::Object queue;
      queue["name"] = name;
      queue["port"] = uri;
      queue["driver"] = fault.kind == "driver" ? fault.text : std::string(pq::kRequiredDriver);
      queue["ippUrl"] = uri;
      queue["permissionSddl"] = "";
      std::ofstream(queue_file, std::ios::binary)
          << zelvo::json::write(queue, zelvo::json::KeyOrder::as_stored);
      created = true;
    }
  }
  if (!failure) {
    phase = "acl";
    if (owner.empty()) owner = zelvo::platform::posix::sid_for_uid(::geteuid());
    const std::string sddl =
        "D:(A;;0x00020008;;;LS)(A;OIIO;0x00020020;;;LS)(A;;0x000F004C;;;SY)"
        "(A;OIIO;0x000F0030;;;SY)(A;;0x000F004C;;;BA)(A;OIIO;0x000F0030;;;BA)(A;;0x000F004C;;;" +
        owner + ")(A;OIIO;0x000F0030;;;" + owner + ")";
    auto queue = read_queue(queue_file);
    if (fails_here() || !queue) {
      failure = cmdlet_failure(fault, "Set-Printer");
    } else {
      (*queue)["permissionSddl"] = sddl;
      std::ofstream(queue_file, std::ios::binary | std::ios::trunc)
          << zelvo::json::write(*queue, zelvo::json::KeyOrder::as_stored);
    }
  }
  if (!failure) {
    phase = "describe";
    const auto queue = read_queue(queue_file);
    if (fails_here() || !queue) {
      failure = cmdlet_failure(fault, "Get-Printer");
    } else if (queue->at("driver").as_string() != pq::kRequiredDriver) {
      failure = Failure{kRuntimeException, "driver", "driver"};
    } else {
      zelvo::json::Object answer;
      answer["name"] = queue->at("name");
      answer["port"] = queue->at("port");
      answer["driver"] = queue->at("driver");
      if (fault.kind == "bom") std::cout << "\xEF\xBB\xBF";
      std::cout << zelvo::json::write(answer, zelvo::json::KeyOrder::as_stored) << "\r\n";
      return 0;
    }
  }

  std::cout << pq::kErrorPrefix << phase << ":" << failure->hresult << "\r\n";
  std::cout << pq::kNativePrefix << native_codes(failure->error_id + " " + failure->message)
            << "\r\n";
  if (created) fs::remove(queue_file, ec);
  std::cerr << failure->message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "-NoProfile" ||
      std::string_view(argv[2]) != "-NonInteractive" || std::string_view(argv[3]) != "-Command" ||
      std::string_view(argv[4]) != pq::script_text()) {
    std::cerr << "this machine's PowerShell runs only the print queue installer's script\n";
    return 1;
  }
  return run_script();
}
