// Secure attention (Ctrl+Alt+Del) as the session driver asks for it: the direct request on behalf
// of a session's desktop worker.
#pragma once

#include <cstdint>
#include <optional>

#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::sas {

// The direct request for the worker process `worker_process_id` whose lease ends at
// `lease_deadline` (unset: no lease). Errors: "service_worker_session_expired" (lease over),
// "sas_policy_required", "sas_identity_invalid", "sas_platform_unavailable".
Status request_secure_attention(std::uint32_t worker_process_id,
                                std::optional<Instant> lease_deadline,
                                Clock& clock = real_clock());

}  // namespace zelvo::sas
