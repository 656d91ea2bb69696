// Fuzzes the print queue request rules. The input is split at its first two line feeds into the
// queue name, the endpoint and the owner SID. An accepted name and endpoint must have the shapes
// the rules allow: the "Zelvo-" prefix, at most 120 name characters, a loopback endpoint whose
// path names the name's two UUIDs; an accepted owner SID only "S", "-" and digits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "print_queue/print_queue.hpp"

namespace {

bool name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvo::print_queue;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto take = [&rest] {
    const std::size_t end = rest.find('\n');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return part;
  };
  const std::string_view name = take();
  const std::string_view uri = take();
  const std::string_view sid = rest;

  if (validate_printer_request(name, uri)) {
    if (!name.starts_with("Zelvo-") || name.size() > 120) std::abort();
    for (const char c : name)
      if (!name_char(c)) std::abort();
    if (!uri.starts_with("ipp://127.0.0.1:") && !uri.starts_with("http://127.0.0.1:")) std::abort();
    const std::size_t zelvo = uri.find("/zelvo/");
    if (zelvo == std::string_view::npos) std::abort();
    // Both UUIDs of the endpoint appear in the name byte for byte.
    const std::string_view first = uri.substr(zelvo + 7, 36);
    const std::string_view second = uri.substr(zelvo + 7 + 37, 36);
    if (name.find(first) == std::string_view::npos || name.find(second) == std::string_view::npos)
      std::abort();
    if (uri.size() != zelvo + 7 + 36 + 1 + 36 + 1 + 32) std::abort();
  }
  if (valid_owner_sid(sid) && !sid.empty()) {
    if (!sid.starts_with("S-1-") || sid.size() > 160) std::abort();
    for (const char c : sid)
      if (c != 'S' && c != '-' && (c < '0' || c > '9')) std::abort();
  }
  return 0;
}
