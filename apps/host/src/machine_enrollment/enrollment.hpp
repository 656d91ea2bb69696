// The enrollment actions the desktop application asks for through the enrollment pipe: enroll the
// machine, restart or withdraw it, replace the trusted controller keys, install a print queue,
// and switch the desktop-host service. The elevated enrollment process serves one request.
#pragma once

#include <cstdint>

#include "legal/legal.hpp"
#include "machine_enrollment/request.hpp"
#include "machine_enrollment/service_installation.hpp"
#include "service/install_checks.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::machine_enrollment {

// What the enrollment helper has verified before it handles a request.
struct EnrollmentContext {
  std::uint32_t requester_pid = 0;          // the desktop application that wrote the request
  service::InstalledApplication installed;  // the installed executables' canonical paths
};

// What the actions use beyond the request: the services, the legal catalog and the clock.
struct EnrollmentDependencies {
  ServiceInstallation& services = system_service_installation();
  const legal::Catalog& catalog = legal::Catalog::embedded();
  Clock& clock = real_clock();
};

// The legal gate (every action but "disable" and "desktop_disable" needs a verifying acceptance
// when the catalog requires one: "legal_acceptance_required"), the action's field rules
// ("machine_enrollment_protocol_invalid"), then the action. Returns the success reply or the
// action's code.
Result<Reply> handle_enrollment_request(const Request& request, const EnrollmentContext& context,
                                        const EnrollmentDependencies& deps = {});

// "enroll": policy, identity key, data directory, peer trust record, service configured, the
// signed challenge and the enrollment at the server, the registration stored, the service
// started. The first failure ends it; nothing done before it is undone.
Result<Reply> enroll_machine(const Request& request, const EnrollmentContext& context,
                             const EnrollmentDependencies& deps = {});

// "disable": the machine-host service is disabled first (its failure ends the action); then, when
// the registration, the key and a server session are at hand, consent is withdrawn and the host
// logged out at the server, whose failures are ignored; last the registration is removed, whose
// result is the action's.
Status withdraw_machine(const EnrollmentContext& context, const EnrollmentDependencies& deps = {});

}  // namespace zelvo::machine_enrollment
