/*
 * Maps each ErrorKind to its code string and back through one eight-entry table, so both
 * directions stay in step when an entry changes.
 */
#include "peer/errors.hpp"

#include <array>
#include <utility>

namespace zelvo::peer {
namespace {

constexpr std::array<std::pair<ErrorKind, std::string_view>, 8> kCodes{{
    {ErrorKind::authentication_failed, code::peer_authentication_failed},
    {ErrorKind::verification_required, code::peer_verification_required},
    {ErrorKind::record_invalid, code::peer_record_invalid},
    {ErrorKind::record_replayed, code::peer_record_replayed},
    {ErrorKind::limit_exceeded, code::peer_limit_exceeded},
    {ErrorKind::context_invalid, code::peer_context_invalid},
    {ErrorKind::controller_not_trusted, code::peer_controller_not_trusted},
    {ErrorKind::encryption_required, code::peer_encryption_required},
}};

}  // namespace

std::string_view code_of(ErrorKind kind) {
  for (const auto& [k, c] : kCodes) {
    if (k == kind) return c;
  }
  // A kind absent from the table falls back to the authentication failure code.
  return code::peer_authentication_failed;
}

std::optional<ErrorKind> kind_of(const Error& error) {
  for (const auto& [k, c] : kCodes) {
    // Linear search: a code listed twice would map to its first kind.
    if (error == c) return k;
  }
  return std::nullopt;
}

}  // namespace zelvo::peer
