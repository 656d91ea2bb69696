// Fuzzes the reading of the print queue script's output. As a success answer it is accepted only
// naming the requested queue with a port and the IPP class driver; as a failure it becomes
// "print_queue_unavailable" or a composed code of a known phase, a decimal HResult and at most 80
// characters of hex digits, "x" and ",".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "print_queue/print_queue.hpp"

namespace {

bool composed_code(std::string_view code) {
  constexpr std::string_view kPrefix = "print_queue_";
  if (!code.starts_with(kPrefix)) return false;
  code.remove_prefix(kPrefix.size());
  bool phase = false;
  for (const std::string_view p : {"lookup_", "install_", "acl_", "describe_"}) {
    if (code.starts_with(p)) {
      code.remove_prefix(p.size());
      phase = true;
      break;
    }
  }
  if (!phase) return false;
  const std::size_t underscore = code.find('_');
  if (underscore == std::string_view::npos) return false;
  std::string_view number = code.substr(0, underscore);
  if (number.starts_with('-')) number.remove_prefix(1);
  if (number.empty() || number.size() > 10) return false;
  for (const char c : number)
    if (c < '0' || c > '9') return false;
  const std::string_view native = code.substr(underscore + 1);
  if (native.size() > 80) return false;
  for (const char c : native)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
          c == ','))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvo;
  using namespace zelvo::print_queue;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kName =
      "Zelvo-0f8fad5b-d9cb-469f-a165-70867728950e-7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const auto queue = parse_script_success(output, kName);
  if (queue) {
    if (queue->name != kName || queue->port.empty() || queue->driver != kRequiredDriver)
      std::abort();
  } else if (queue.error() != code::print_queue_unavailable) {
    std::abort();
  }
  const Error failure = parse_script_failure(output);
  if (failure != code::print_queue_unavailable && !composed_code(failure.code())) std::abort();
  return 0;
}
