// The peer error kinds of the secure channel and their codes.
#pragma once

#include <optional>
#include <string_view>

#include "zelvo/common/error.hpp"

namespace zelvo::peer {

enum class ErrorKind {
  authentication_failed,   // context refused, handshake refused, record not authentic
  verification_required,   // records before a transport; chunks before both confirmations
  record_invalid,          // malformed handshake payload, counter or record
  record_replayed,         // counter seen before or below the replay window
  limit_exceeded,          // sizes, counts and counters beyond their limits
  context_invalid,         // identifiers that do not decode or do not belong to the session
  controller_not_trusted,  // controller key not among the trusted keys
  encryption_required,     // a session payload that is neither handshake nor record
};

std::string_view code_of(ErrorKind kind);
// The kind of a code of this channel; nullopt for any other code.
std::optional<ErrorKind> kind_of(const Error& error);

}  // namespace zelvo::peer
