// The host run loop: the body of the machine-host service's host thread. It checks once that it
// runs as LocalSystem from the installed copy with the installed desktop application as its
// helper, opens the machine key and the registration, then keeps the machine reachable: a fresh
// server session, credentials and signaling connection on every attempt, the session driver on
// each, and a 3 s or 2 s wait (ended at once by the stop signal) before starting over.
#pragma once

#include <filesystem>

#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::headless {

// Success when stopped by `stop`; otherwise the start check's code or a terminal code
// ("session_revoked", "permission_denied", "host_login_replaced", "authentication_failed",
// "machine_consent_required", or a refresh error other than "machine_network_unavailable").
Status run_host(const std::filesystem::path& helper_path, StopSignal& stop,
                Clock& clock = real_clock());

}  // namespace zelvo::headless
