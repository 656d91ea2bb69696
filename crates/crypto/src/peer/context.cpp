/*
 * Turns a grant's text identifiers into a SessionContext, refuses contexts that cannot be bound,
 * and lays a context out as the fixed handshake prologue. make_session_context decodes through the
 * two identifier decoders. check_context is the gate the handshake start functions apply before
 * make_prologue builds the bytes both sides bind into Noise.
 */
#include "peer/context.hpp"

#include <algorithm>

#include "zelvo/common/codec.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::peer {
namespace {

bool all_zero(const Identifier& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<Identifier> decode_session_identifier(std::string_view text) {
  const auto uuid = Uuid::parse(text);
  if (!uuid) return fail(code::peer_context_invalid);
  return uuid->octets();
}

Result<Identifier> decode_device_identifier(std::string_view text) {
  if (const auto uuid = Uuid::parse(text)) return uuid->octets();
  // A 64-digit hex text is accepted by parsing only its first 32 digits as a UUID. The second half
  // is never read, so two texts that differ only there decode to the same identifier.
  if (text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit)) {
    if (const auto uuid = Uuid::parse(text.substr(0, 32))) return uuid->octets();
  }
  return fail(code::peer_context_invalid);
}

Result<SessionContext> make_session_context(std::string_view session_id,
                                            std::string_view host_device,
                                            std::string_view controller_device,
                                            std::string_view own_device) {
  auto session = decode_session_identifier(session_id);
  auto host = decode_device_identifier(host_device);
  auto controller = decode_device_identifier(controller_device);
  auto own = decode_device_identifier(own_device);
  // All four texts are decoded before any is checked. The host must decode to the same 16 bytes as
  // this host's own device, even when the two texts use different notations. The controller is
  // compared with the host only later, in check_context.
  if (!session || !host || !controller || !own || *host != *own) {
    return fail(code::peer_context_invalid);
  }
  return SessionContext{*session, *host, *controller, kSessionChannel};
}

Status check_context(const SessionContext& context) {
  if (all_zero(context.session_id) || all_zero(context.host_device) ||
      all_zero(context.controller_device) || context.host_device == context.controller_device ||
      context.kind != kSessionChannel) {
    return fail(code::peer_authentication_failed);
  }
  return {};
}

Prologue make_prologue(const SessionContext& context) {
  Prologue out{};
  // 20 label bytes (the trailing NUL included), then 3 × 16 identifier bytes, then 1 kind byte
  // fill all 69 bytes. The last byte is kind + 1, so kind 0 is written as 1.
  auto at = std::copy(kPrologueLabel.begin(), kPrologueLabel.end(), out.begin());
  at = std::copy(context.session_id.begin(), context.session_id.end(), at);
  at = std::copy(context.host_device.begin(), context.host_device.end(), at);
  at = std::copy(context.controller_device.begin(), context.controller_device.end(), at);
  *at = static_cast<std::uint8_t>(context.kind + 1);
  return out;
}

}  // namespace zelvo::peer
