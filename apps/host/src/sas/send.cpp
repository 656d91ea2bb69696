/*
 * Sends the secure attention sequence under a borrowed identity. The library and its entry point
 * are found before impersonating, so a lookup failure returns without ever impersonating.
 */
#include "sas/send.hpp"

#include <cstdlib>

#include "platform/impersonation.hpp"
#include "platform/secure_attention.hpp"

namespace zelvo::sas {

Status send_secure_attention(const std::function<bool()>& impersonate) {
  const auto library = platform::load_system_library(platform::kSasLibraryName);
  if (!library) return fail(code::sas_platform_unavailable);
  const auto send_sas = platform::find_send_sas(*library);
  if (!send_sas) return fail(code::sas_platform_unavailable);
  if (!impersonate()) return fail(code::sas_identity_invalid);
  (*send_sas)(false);
  if (!platform::revert_to_self()) std::abort();
  return {};
}

}  // namespace zelvo::sas
