#include "sas/secure_attention.hpp"

#include "platform/impersonation.hpp"
#include "platform/process_query.hpp"
#include "platform/token.hpp"
#include "sas/policy.hpp"
#include "sas/send.hpp"

namespace zelvo::sas {

Status request_secure_attention(std::uint32_t worker_process_id,
                                std::optional<Instant> lease_deadline, Clock& clock) {
  if (!lease_deadline || clock.now() >= *lease_deadline)
    return fail(code::service_worker_session_expired);
  if (auto allowed = check_secure_attention_policy(); !allowed) return allowed;
  // The worker runs as LocalSystem in the console session: the sequence is sent as its token, so
  // it goes to the session the controller sees.
  const auto worker =
      platform::open_process(worker_process_id, platform::kProcessQueryLimitedInformation);
  if (!worker) return fail(code::sas_identity_invalid);
  const auto token =
      platform::open_process_token(*worker, platform::kTokenDuplicate | platform::kTokenQuery);
  if (!token) return fail(code::sas_identity_invalid);
  return send_secure_attention([&] { return platform::impersonate_logged_on_user(*token); });
}

}  // namespace zelvo::sas
