#include "sas/secure_attention.hpp"

namespace zelvo::sas {

// Placeholder until the secure attention unit lands: the platform call is not there yet.
Status request_secure_attention(std::uint32_t, std::optional<Instant> lease_deadline,
                                Clock& clock) {
  if (!lease_deadline || clock.now() >= *lease_deadline)
    return fail(code::service_worker_session_expired);
  return fail(code::sas_platform_unavailable);
}

}  // namespace zelvo::sas
