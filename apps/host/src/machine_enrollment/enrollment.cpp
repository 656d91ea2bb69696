/*
 * Carries out the enrollment helper's actions for one request. handle_enrollment_request applies
 * the legal gate and the field checks, then dispatches by action name to enrollment, restart,
 * withdrawal, peer trust, print queue installation or the desktop-host switch. Enrollment and
 * withdrawal reach the server by signing its challenge with the machine identity and posting a
 * body built by proof_body. Secrets sent or received there are wiped from the JSON values after
 * use, by wipe_member and by scope-bound WipeAnswer guards. Failures come back as Result error
 * codes: kInvalid for protocol problems, while server, store and platform codes are passed
 * through.
 */
#include "machine_enrollment/enrollment.hpp"

#include "machine_enrollment/refresh.hpp"
#include "machine_http/server_client.hpp"
#include "machine_identity/machine_identity.hpp"
#include "machine_store/peer_trust.hpp"
#include "machine_store/protected_file.hpp"
#include "machine_store/registration.hpp"
#include "platform/process_query.hpp"
#include "platform/token.hpp"
#include "print_queue/print_queue.hpp"
#include "sas/policy.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::machine_enrollment {

namespace {

// The code used for malformed local or server protocol steps in this file.
constexpr std::string_view kInvalid = code::machine_enrollment_protocol_invalid;

// The common reply: enrolled tells whether the action leaves the host enrolled or enabled,
// service_name names the service it touched, and the other fields stay default.
Reply success_reply(bool enrolled, std::string_view service_name) {
  Reply reply;
  reply.enrolled = enrolled;
  reply.service_name = std::string(service_name);
  return reply;
}

// Overwrites the text of a string member that held a secret before the value is released.
void wipe_member(json::Value& value, std::string_view key) {
  // Non-object values and missing or non-string members are left untouched, so the wipe can run on
  // an answer of any shape.
  if (!value.is_object()) return;
  if (auto* member = value.get_object().if_contains(key); member != nullptr && member->is_string())
    wipe(member->get_string().data(), member->get_string().size());
}

// The body {"proof", <secret member>} with members in ascending order.
Result<json::Value> proof_body(const machine_identity::DeviceProof& proof,
                               std::string_view secret_key, std::string_view secret) {
  // The proof is serialized and then strictly reparsed so it can be embedded as a JSON value; if
  // that parse fails, the protocol code is returned.
  auto proof_value = json::parse_strict(machine_identity::device_proof_json(proof));
  if (!proof_value) return fail(kInvalid);
  return json::Value(json::Object{{"proof", std::move(*proof_value)}, {secret_key, secret}});
}

// The server part of a withdrawal; its result is only of interest to tests.
Status withdraw_at_server(machine_http::ServerSession& server,
                          const machine_identity::MachineIdentity& identity,
                          const machine_store::Registration& registration, Clock& clock) {
  // The challenge is signed under the stored device name, not one taken from a request.
  auto proof = sign_server_challenge(server, identity, registration.device_name, kInvalid, clock);
  if (!proof) return fail(proof.error());
  // The stored refresh token is presented at the refresh endpoint to obtain the bearer token used
  // by the two calls below.
  auto body = proof_body(*proof, "refreshToken", registration.refresh_token.view());
  if (!body) return fail(body.error());
  auto answer = machine_http::send_json_request(*server.connection, "POST", "/v2/hosts/refresh",
                                                std::nullopt, &*body, clock);
  // Wiped before the answer is checked, so the token text is cleared on the failure path as well
  // as on success.
  wipe_member(*body, "refreshToken");
  if (!answer) return fail(answer.error());
  // The guard wipes both tokens in the answer on every return, including the early failures below;
  // bearer views text inside that answer and is used only while the guard is in scope.
  struct WipeAnswer {
    json::Value& value;
    ~WipeAnswer() {
      wipe_member(value, "token");
      wipe_member(value, "refreshToken");
    }
  } wipe_answer{*answer};
  const json::Value* token =
      answer->is_object() ? answer->get_object().if_contains("token") : nullptr;
  if (token == nullptr || !token->is_string()) return fail(kInvalid);
  const std::string_view bearer = token->get_string();

  // Consent is turned off first, then the session is logged out; the first failure stops the
  // sequence and is returned.
  const json::Value consent = json::Object{{"enabled", false}};
  if (auto put = machine_http::send_json_request(*server.connection, "PUT", "/v2/hosts/consent",
                                                 bearer, &consent, clock);
      !put)
    return fail(put.error());
  const json::Value empty = json::Object();
  if (auto logout = machine_http::send_json_request(*server.connection, "POST", "/v2/logout",
                                                    bearer, &empty, clock);
      !logout)
    return fail(logout.error());
  return {};
}

// The user SID of the verified requesting process.
Result<std::string> requester_sid(std::uint32_t pid) {
  // Limited query rights on the process, then its token, then the token's user SID; any step that
  // fails yields the protocol code.
  const auto process = platform::open_process(pid, platform::kProcessQueryLimitedInformation);
  if (!process) return fail(kInvalid);
  const auto token = platform::open_process_token(*process, platform::kTokenQuery);
  if (!token) return fail(kInvalid);
  auto sid = platform::token_user_sid(*token);
  if (!sid) return fail(kInvalid);
  return std::move(*sid);
}

// Restart needs a stored registration and an existing identity key, since open_only does not
// create one. The identity is opened in an inner scope only to prove it exists and is released
// before the service starts; the reply carries the stored names.
Result<Reply> restart_machine(const EnrollmentContext& context,
                              const EnrollmentDependencies& deps) {
  auto registration = machine_store::load_registration(deps.catalog, deps.clock);
  if (!registration) return fail(registration.error());
  {
    auto identity =
        machine_identity::open_machine_identity(machine_identity::KeyCreation::open_only);
    if (!identity) return fail(identity.error());
  }
  if (auto started = deps.services.install_and_start_machine_host(context.installed); !started)
    return fail(started.error());
  Reply reply = success_reply(true, kMachineHostService);
  reply.identity_name = registration->identity_name;
  reply.owner_name = registration->owner_name;
  return reply;
}

Result<Reply> trust_peers(const Request& request) {
  // With peer keys in the request, the trusted controller list is replaced; without them, the
  // existing record is ensured and its keys kept.
  auto summary = request.peer_keys ? machine_store::replace_trusted_controllers(*request.peer_keys)
                                   : machine_store::ensure_peer_trust();
  if (!summary) return fail(summary.error());
  Reply reply = success_reply(false, kMachineHostService);
  reply.peer_trust = std::move(*summary);
  return reply;
}

Result<Reply> install_printer(const Request& request, const EnrollmentContext& context,
                              const EnrollmentDependencies& deps) {
  // The print queue is owned by the user of the verified requesting process.
  auto owner = requester_sid(context.requester_pid);
  if (!owner) return fail(owner.error());
  auto queue = print_queue::install_print_queue(request.printer->name, request.printer->uri, *owner,
                                                deps.clock);
  if (!queue) return fail(queue.error());
  // An empty service name, since installing a print queue touches no service.
  Reply reply = success_reply(false, "");
  reply.printer = std::move(*queue);
  return reply;
}

Result<Reply> switch_desktop(const Request& request, const EnrollmentContext& context,
                             const EnrollmentDependencies& deps, bool enable) {
  // The secure attention policy is ensured only when enabling; disabling leaves it as it is.
  if (enable) {
    if (auto policy = sas::ensure_secure_attention_policy(request.allow_secure_attention); !policy)
      return fail(policy.error());
  }
  if (auto switched =
          deps.services.switch_desktop_host(context.requester_pid, context.installed, enable);
      !switched)
    return fail(switched.error());
  // enrolled mirrors enable, so a disable reply reports false.
  return success_reply(enable, kDesktopHostService);
}

}  // namespace

Result<Reply> handle_enrollment_request(const Request& request, const EnrollmentContext& context,
                                        const EnrollmentDependencies& deps) {
  // Only the two disabling actions skip the gate, so withdrawing or disabling never depends on an
  // acceptance.
  const bool gated = request.action != "disable" && request.action != "desktop_disable";
  // Acceptance is checked only when the catalog requires it; it must then be present and verify at
  // the current wall-clock time in ms.
  if (gated && deps.catalog.acceptance_required() &&
      (!request.legal_acceptance ||
       !deps.catalog.verify(*request.legal_acceptance, deps.clock.wall_ms())))
    return fail(code::legal_acceptance_required);
  // Field checks run after the legal gate, so a request that lacks the required acceptance reports
  // legal_acceptance_required even if its fields are wrong too.
  if (auto checked = check_request_fields(request); !checked) return fail(checked.error());

  if (request.action == "enroll") return enroll_machine(request, context, deps);
  if (request.action == "machine_restart") return restart_machine(context, deps);
  if (request.action == "disable") {
    if (auto withdrawn = withdraw_machine(context, deps); !withdrawn)
      return fail(withdrawn.error());
    return success_reply(false, kMachineHostService);
  }
  if (request.action == "peer_trust") return trust_peers(request);
  if (request.action == "printer_install") return install_printer(request, context, deps);
  if (request.action == "desktop_enable") return switch_desktop(request, context, deps, true);
  // Every action not matched above, desktop_disable included, ends here with enable false.
  return switch_desktop(request, context, deps, false);
}

Result<Reply> enroll_machine(const Request& request, const EnrollmentContext& context,
                             const EnrollmentDependencies& deps) {
  // 1. The secure attention policy.
  if (auto policy = sas::ensure_secure_attention_policy(request.allow_secure_attention); !policy)
    return fail(policy.error());
  // 2. The identity key, created on the first enrollment.
  auto identity =
      machine_identity::open_machine_identity(machine_identity::KeyCreation::create_if_missing);
  if (!identity) return fail(identity.error());
  // 3. The machine data directory.
  if (auto directory = machine_store::ensure_machine_data_directory(); !directory)
    return fail(directory.error());
  // 4. The peer trust record, keeping its keys.
  if (auto peers = machine_store::ensure_peer_trust(); !peers) return fail(peers.error());
  // 5. The machine-host service, configured (and stopped if it ran) but not started yet.
  auto service = deps.services.configure_machine_host(context.installed, true);
  // This service handle is kept until step 12 starts it.
  if (!service) return fail(service.error());
  // 6. The server.
  auto server = machine_http::open_server_session();
  if (!server) return fail(server.error());
  // 7, 8. The signed challenge, under the requested device name.
  auto proof = sign_server_challenge(*server, *identity, request.device_name, kInvalid, deps.clock);
  if (!proof) return fail(proof.error());
  // 9. The enrollment itself; server codes pass through.
  auto body = proof_body(*proof, "ticket", request.ticket.view());
  if (!body) return fail(body.error());
  auto answer = machine_http::send_json_request(*server->connection, "POST", "/v2/hosts/enroll",
                                                std::nullopt, &*body, deps.clock);
  // The ticket is wiped from the request body as soon as the send returns, before its result is
  // examined.
  wipe_member(*body, "ticket");
  if (!answer) return fail(answer.error());
  // Only the refresh token is wiped here; on the success path its text has been copied into the
  // registration's SecretString by the time the guard runs.
  struct WipeAnswer {
    json::Value& value;
    ~WipeAnswer() { wipe_member(value, "refreshToken"); }
  } wipe_answer{*answer};
  // 10. A machine login with consent, and the three strings.
  auto fields = json::Fields::of(*answer, kInvalid);
  if (!fields) return fail(kInvalid);
  auto login = fields->object("login");
  auto refresh_token = fields->string("refreshToken");
  auto identity_name = fields->string("identityName");
  auto owner_name = fields->string("ownerName");
  // All four members must be present with the right type; a missing one fails with the protocol
  // code, not a server code.
  if (!login || !refresh_token || !identity_name || !owner_name) return fail(kInvalid);
  const json::Value* access_mode = (*login)->if_contains("accessMode");
  const json::Value* consent = (*login)->if_contains("consent");
  // The login must state accessMode machine and consent true exactly; any other type or value
  // fails.
  if (access_mode == nullptr || !access_mode->is_string() ||
      access_mode->get_string() != "machine" || consent == nullptr || !consent->is_bool() ||
      !consent->get_bool())
    return fail(kInvalid);
  // 11. The registration; the store checks the legal acceptance and the field limits again.
  machine_store::Registration registration;
  registration.refresh_token = SecretString(std::string(*refresh_token));
  registration.device_name = request.device_name;
  registration.identity_name = std::string(*identity_name);
  registration.owner_name = std::string(*owner_name);
  // Set to true whatever the request's own unattended flag says.
  registration.unattended = true;
  registration.legal_acceptance = request.legal_acceptance;
  if (auto stored = machine_store::store_registration(registration, deps.catalog, deps.clock);
      !stored)
    return fail(stored.error());
  // 12. The service, started on the handle kept since step 5.
  if (auto started = (*service)->start(); !started) return fail(started.error());
  // 13. The reply.
  Reply reply = success_reply(true, kMachineHostService);
  reply.identity_name = registration.identity_name;
  reply.owner_name = registration.owner_name;
  return reply;
}

// Each step lives in its own block: the configured service handle is released before the server
// part begins, and the registration, key and session are released before the registration is
// removed.
Status withdraw_machine(const EnrollmentContext& context, const EnrollmentDependencies& deps) {
  {
    auto service = deps.services.configure_machine_host(context.installed, false);
    if (!service) return fail(service.error());
  }
  {
    // The server part runs only with the registration, the key and a session at hand, and
    // whatever it answers, the machine forgets its registration.
    auto registration = machine_store::load_registration(deps.catalog, deps.clock);
    // Each later step runs only if the one before it succeeded; otherwise the earlier error is
    // carried forward as a failed Result, so server holds the first failure.
    auto identity =
        registration
            ? machine_identity::open_machine_identity(machine_identity::KeyCreation::open_only)
            : Result<machine_identity::MachineIdentity>(fail(registration.error()));
    auto server = identity ? machine_http::open_server_session()
                           : Result<machine_http::ServerSession>(fail(identity.error()));
    // The server part's Status is discarded.
    if (server) (void)withdraw_at_server(*server, *identity, *registration, deps.clock);
  }
  // Removal runs whether the server part succeeded, failed or was skipped, and its Status is the
  // action's result.
  return machine_store::remove_registration();
}

}  // namespace zelvo::machine_enrollment
