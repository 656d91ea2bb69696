// Fuzzes the enrollment request as it arrives on the pipe: decoding (strict JSON, required members
// and their types, the optional acceptance, key list and printer) and the field rules of every
// action. A request that passes its rules meets them, and a reply built from its text is strict
// JSON of at most what the reply writer accepts or is refused by size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "machine_enrollment/request.hpp"
#include "print_queue/print_queue.hpp"
#include "zelvo/common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvo;
  using namespace zelvo::machine_enrollment;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = parse_enrollment_request(text);
  if (!request) {
    if (request.error() != code::machine_enrollment_protocol_invalid) std::abort();
    return 0;
  }
  if (!json::parse_strict(text)) std::abort();  // only strict JSON decodes

  const auto checked = check_request_fields(*request);
  if (checked) {
    const Request& r = *request;
    const bool quiet = !r.unattended && r.ticket.empty() && r.device_name.empty();
    if (r.action == "enroll") {
      if (!r.unattended || r.ticket.size() < kMinTicket || r.ticket.size() > kMaxTicket ||
          r.device_name.empty() || r.device_name.size() > kMaxDeviceName || r.peer_keys ||
          r.printer)
        std::abort();
    } else if (r.action == "disable") {
      if (r.peer_keys || r.printer) std::abort();
    } else if (r.action == "printer_install") {
      if (!quiet || !r.printer || r.peer_keys || r.allow_secure_attention ||
          !print_queue::validate_printer_request(r.printer->name, r.printer->uri))
        std::abort();
    } else if (r.action == "peer_trust" || r.action == "machine_restart") {
      if (!quiet || r.printer || r.allow_secure_attention) std::abort();
      if (r.action == "machine_restart" && r.peer_keys) std::abort();
    } else if (r.action == "desktop_enable" || r.action == "desktop_disable") {
      if (!quiet || r.printer || r.peer_keys) std::abort();
    } else {
      std::abort();  // an unknown action never passes
    }
  } else if (checked.error() != code::machine_enrollment_protocol_invalid) {
    std::abort();
  }

  // Whatever the request carried, a reply naming it is strict JSON.
  Reply reply = failure_reply(Error(code::machine_enrollment_protocol_invalid));
  reply.identity_name = request->device_name;
  reply.owner_name = request->action;
  const std::string written = enrollment_reply_json(reply);
  const auto parsed = json::parse_strict(written);
  if (!parsed || parsed->at("identityName").as_string() != request->device_name) std::abort();
  return 0;
}
