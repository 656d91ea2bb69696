/*
 * Reads, parses and checks the one JSON request on the enrollment pipe, and writes the one JSON
 * reply. `read_enrollment_request` peeks at the pipe, reads a single message into a wiping buffer
 * and hands it to `parse_enrollment_request`. `check_request_fields` then applies the rules of the
 * named action. `enrollment_reply_json` and `write_enrollment_reply` serialize and send the reply,
 * and `failure_reply` builds the reply for a failed action. Reading, parsing, checking and writing
 * failures are all reported as `kInvalid`, with the inner cause dropped.
 */
#include "machine_enrollment/request.hpp"

#include <array>

#include "machine_enrollment/service_installation.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::machine_enrollment {

namespace {

constexpr std::string_view kInvalid = code::machine_enrollment_protocol_invalid;

// Any inner error code is discarded in favour of `kInvalid`.
std::unexpected<Error> invalid() {
  return fail(kInvalid);
}

// Wipes the ticket's text in the parsed tree before the tree is released.
struct WipeTicket {
  json::Value& value;
  // The destructor runs on every return after the parse, so the ticket text in the tree is
  // overwritten whether the request is accepted or not. `Request` keeps its own copy, made before
  // that.
  ~WipeTicket() {
    if (!value.is_object()) return;
    if (auto* ticket = value.get_object().if_contains("ticket");
        ticket != nullptr && ticket->is_string())
      wipe(ticket->get_string().data(), ticket->get_string().size());
  }
};

// Any member besides "name" and "uri" rejects the printer.
Result<PrinterRequest> read_printer(const json::Object& object) {
  const json::Fields fields(object, kInvalid);
  if (!fields.only({"name", "uri"})) return invalid();
  auto name = fields.string("name");
  auto uri = fields.string("uri");
  if (!name || !uri) return invalid();
  return PrinterRequest{std::string(*name), std::string(*uri)};
}

bool sized(std::size_t size, std::size_t min, std::size_t max) {
  return size >= min && size <= max;
}

}  // namespace

// Only the service name and the code are set; "enrolled" stays false and both names stay empty.
Reply failure_reply(const Error& error) {
  Reply reply;
  reply.service_name = std::string(kMachineHostService);
  reply.error = std::string(error.code());
  return reply;
}

Result<Request> parse_enrollment_request(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return invalid();
  WipeTicket wipe_ticket{*value};
  auto fields = json::Fields::of(*value, kInvalid);
  if (!fields) return invalid();

  auto action = fields->string("action");
  auto device_name = fields->string("deviceName");
  auto unattended = fields->boolean("unattended");
  auto ticket = fields->string("ticket");
  auto peer_keys = fields->optional_array("peerKeys");
  auto printer = fields->optional_object("printer");
  auto allow = fields->optional_boolean("allowSecureAttention");
  // The optional accessors fail only on a wrong type. An absent member gives an empty inner value,
  // which the branches below test.
  if (!action || !device_name || !unattended || !ticket || !peer_keys || !printer || !allow)
    return invalid();

  Request request;
  request.action = std::string(*action);
  request.device_name = std::string(*device_name);
  request.unattended = *unattended;
  request.ticket = SecretString(std::string(*ticket));
  // An absent "allowSecureAttention" counts as false.
  request.allow_secure_attention = allow->value_or(false);

  const json::Value* acceptance = fields->find("legalAcceptance");
  // A null "legalAcceptance" is treated as absent.
  if (acceptance != nullptr && !acceptance->is_null()) {
    auto parsed = legal::parse_acceptance(*acceptance, kInvalid);
    if (!parsed) return invalid();
    request.legal_acceptance = std::move(*parsed);
  }
  if (*peer_keys != nullptr) {
    std::vector<std::string> keys;
    for (const auto& key : **peer_keys) {
      // A single non-string key rejects the whole request.
      if (!key.is_string()) return invalid();
      keys.emplace_back(key.get_string());
    }
    request.peer_keys = std::move(keys);
  }
  if (*printer != nullptr) {
    auto parsed = read_printer(**printer);
    if (!parsed) return invalid();
    request.printer = std::move(*parsed);
  }
  return request;
}

Status check_request_fields(const Request& r) {
  // The actions that carry no enrollment data leave its members empty.
  const bool no_enrollment_data = !r.unattended && r.ticket.empty() && r.device_name.empty();
  const bool no_peer_keys = !r.peer_keys.has_value();
  const bool no_printer = !r.printer.has_value();
  bool valid = false;
  // For "enroll", `unattended` must be true, the ticket 20 to 512 bytes and the device name 1 to
  // 80 bytes. Legal acceptance and `allowSecureAttention` are left free.
  if (r.action == "enroll") {
    valid = r.unattended && sized(r.ticket.size(), kMinTicket, kMaxTicket) &&
            sized(r.device_name.size(), kMinDeviceName, kMaxDeviceName) && no_peer_keys &&
            no_printer;
  } else if (r.action == "disable") {
    // "disable" leaves the enrollment members and `allowSecureAttention` unchecked.
    valid = no_peer_keys && no_printer;
  } else if (r.action == "peer_trust") {
    valid = no_enrollment_data && !r.allow_secure_attention && no_printer;
  } else if (r.action == "printer_install") {
    valid = r.printer.has_value() && no_enrollment_data && !r.allow_secure_attention &&
            no_peer_keys && print_queue::validate_printer_request(r.printer->name, r.printer->uri);
  } else if (r.action == "machine_restart") {
    valid = no_enrollment_data && !r.allow_secure_attention && no_peer_keys && no_printer;
  } else if (r.action == "desktop_enable" || r.action == "desktop_disable") {
    // Unlike "peer_trust", "printer_install" and "machine_restart", the desktop actions accept
    // `allowSecureAttention` true.
    valid = no_enrollment_data && no_peer_keys && no_printer;
  }
  // An unknown action leaves `valid` false and is rejected.
  if (!valid) return invalid();
  return {};
}

Result<std::optional<Request>> read_enrollment_request(platform::PipeHandle& pipe) {
  const auto available = platform::peek_named_pipe(pipe);
  if (!available) return invalid();
  // No message waiting yet gives an empty optional, so the caller can poll again.
  if (*available == 0) return std::optional<Request>();
  // An oversized message is rejected from the peek alone, before any bytes are read.
  if (*available > kMaxRequestBytes) return invalid();
  // The buffer is `SecretBytes` because the message text carries the ticket.
  SecretBytes buffer(kMaxRequestBytes);
  const auto size = platform::read_pipe_message(
      pipe, std::span<char>(reinterpret_cast<char*>(buffer.data()), buffer.size()));
  if (!size) return invalid();
  auto request = parse_enrollment_request(
      std::string_view(reinterpret_cast<const char*>(buffer.data()), *size));
  if (!request) return fail(request.error());
  return std::optional<Request>(std::move(*request));
}

// "peerTrust" and "printer" are written only when set. "error" is written as null when unset.
std::string enrollment_reply_json(const Reply& reply) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (reply.peer_trust) {
    w.key("peerTrust").begin_object().key("publicKey").string(reply.peer_trust->public_key);
    w.key("controllers").begin_array();
    for (const auto& key : reply.peer_trust->controllers) w.string(key);
    w.end_array().end_object();
  }
  if (reply.printer) {
    w.key("printer").begin_object();
    w.key("name").string(reply.printer->name);
    w.key("port").string(reply.printer->port);
    w.key("driver").string(reply.printer->driver);
    w.end_object();
  }
  w.key("enrolled").boolean(reply.enrolled);
  w.key("serviceName").string(reply.service_name);
  w.key("identityName").string(reply.identity_name);
  w.key("ownerName").string(reply.owner_name);
  w.key("error");
  if (reply.error)
    w.string(*reply.error);
  else
    w.null();
  w.end_object();
  return out;
}

Status write_enrollment_reply(platform::PipeHandle& pipe, const Reply& reply) {
  const std::string text = enrollment_reply_json(reply);
  // The size cap is checked before writing, so an oversized reply sends nothing.
  if (text.size() > kMaxReplyBytes) return invalid();
  const auto written = platform::write_pipe_message(pipe, text);
  if (!written || *written != text.size()) return invalid();
  return {};
}

}  // namespace zelvo::machine_enrollment
