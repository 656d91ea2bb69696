// The enrollment pipe's two messages: the request the desktop application writes and the one
// reply the elevated enrollment process writes back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "legal/legal.hpp"
#include "peer/peer_trust.hpp"
#include "platform/named_pipe.hpp"
#include "print_queue/print_queue.hpp"
#include "zelvo/common/bytes.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::machine_enrollment {

inline constexpr std::size_t kMaxRequestBytes = 8192;
inline constexpr std::size_t kMaxReplyBytes = 8192;
inline constexpr std::size_t kMinTicket = 20;
inline constexpr std::size_t kMaxTicket = 512;
inline constexpr std::size_t kMinDeviceName = 1;
inline constexpr std::size_t kMaxDeviceName = 80;

// "printer": exactly "name" and "uri".
struct PrinterRequest {
  std::string name;
  std::string uri;
};

struct Request {
  std::string action;                                 // "action"
  std::string device_name;                            // "deviceName"
  bool unattended = false;                            // "unattended"
  SecretString ticket;                                // "ticket"
  std::optional<legal::Acceptance> legal_acceptance;  // "legalAcceptance", absent or null
  std::optional<std::vector<std::string>> peer_keys;  // "peerKeys"
  std::optional<PrinterRequest> printer;              // "printer"
  bool allow_secure_attention = false;                // "allowSecureAttention", default false
};

// The reply, members in their serialized order.
struct Reply {
  std::optional<peer::PeerTrustSummary> peer_trust;   // "peerTrust", after "peer_trust" only
  std::optional<print_queue::QueueIdentity> printer;  // "printer", after "printer_install" only
  bool enrolled = false;                              // "enrolled"
  std::string service_name;                           // "serviceName"
  std::string identity_name;                          // "identityName"
  std::string owner_name;                             // "ownerName"
  std::optional<std::string> error;                   // "error", null on success
};

// The reply to a failed action: the machine-host service's name and the code, nothing else.
Reply failure_reply(const Error& error);

// One request from its JSON text: malformed JSON, a duplicated member, a missing required member
// or a wrong type is "machine_enrollment_protocol_invalid". Unknown members are ignored.
Result<Request> parse_enrollment_request(std::string_view text);

// The field rules of the request's action (which members it needs and which must be empty or
// absent): "machine_enrollment_protocol_invalid" for a violation or an unknown action.
Status check_request_fields(const Request& request);

// One read of the pipe (message mode, non-blocking): nullopt when no message is waiting yet;
// "machine_enrollment_protocol_invalid" when the pipe fails, the message is larger than 8192
// bytes, or it is not a request.
Result<std::optional<Request>> read_enrollment_request(platform::PipeHandle& pipe);

// The reply as compact JSON with its members in order.
std::string enrollment_reply_json(const Reply& reply);

// Writes the reply as one message: more than 8192 bytes, a failed or a short write is
// "machine_enrollment_protocol_invalid".
Status write_enrollment_reply(platform::PipeHandle& pipe, const Reply& reply);

}  // namespace zelvo::machine_enrollment
