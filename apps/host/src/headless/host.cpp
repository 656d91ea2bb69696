/*
 * Runs the machine-host loop after checking once that the process runs as LocalSystem from the
 * installed copy and was given the installed desktop application as its helper. run_host then
 * opens the machine identity and the registration and repeats: store any unwritten registration,
 * open a server session, refresh credentials, open signaling, run the session driver, tear the
 * connection down and wait. The registration is the state carried across attempts: each refresh
 * may replace it, and a failed write is retried at the start of the next attempt.
 */
#include "headless/host.hpp"

#include <optional>

#include "headless/session_driver.hpp"
#include "machine_enrollment/refresh.hpp"
#include "machine_http/server_client.hpp"
#include "machine_http/signaling.hpp"
#include "machine_identity/machine_identity.hpp"
#include "machine_store/registration.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/token.hpp"
#include "service/install_checks.hpp"

namespace zelvo::headless {

namespace {

constexpr std::string_view kLocalSystem = "S-1-5-18";
constexpr Duration kConnectBackoff = seconds(3);
constexpr Duration kSessionBackoff = seconds(2);

// These errors end run_host; any other driver error leads to another attempt after the session
// backoff.
bool is_terminal(const Error& error) {
  return error == code::session_revoked || error == code::permission_denied ||
         error == code::host_login_replaced || error == code::authentication_failed ||
         error == code::machine_consent_required;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Both paths canonical, then component by component ignoring ASCII case, as paths are compared
// everywhere else in the service.
bool same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // If either path cannot be canonicalized, the paths count as different. Components are compared
  // in pairs, and the final end test rejects paths with different component counts, such as a
  // directory against a file inside it.
  const auto x = platform::canonicalize(a);
  const auto y = platform::canonicalize(b);
  if (!x || !y) return false;
  auto i = x->begin();
  auto j = y->begin();
  for (; i != x->end() && j != y->end(); ++i, ++j) {
    const std::string p = i->string();
    const std::string q = j->string();
    if (p.size() != q.size()) return false;
    for (std::size_t k = 0; k < p.size(); ++k)
      if (ascii_lower(p[k]) != ascii_lower(q[k])) return false;
  }
  return i == x->end() && j == y->end();
}

// Runs in order: the token's user SID must be LocalSystem, the running executable must pass the
// installed-application check, and helper_path must be absolute and name the installed desktop
// application. It returns the installed path, not helper_path as given.
Result<std::filesystem::path> start_checks(const std::filesystem::path& helper_path) {
  const auto token = platform::open_process_token(platform::kTokenQuery);
  const auto sid = token ? platform::token_user_sid(*token) : std::nullopt;
  if (!sid || *sid != kLocalSystem) return fail(code::machine_system_service_required);
  const auto running = platform::running_executable_path();
  if (!running) return fail(code::machine_installed_application_required);
  auto installed = service::check_installed_application(*running);
  if (!installed) return fail(installed.error());
  if (!helper_path.is_absolute() ||
      !same_canonical_path(helper_path, installed->desktop_application))
    return fail(code::machine_installed_application_required);
  return installed->desktop_application;
}

}  // namespace

Status run_host(const std::filesystem::path& helper_path, StopSignal& stop, Clock& clock) {
  auto desktop_application = start_checks(helper_path);
  if (!desktop_application) return fail(desktop_application.error());
  auto identity = machine_identity::open_machine_identity(machine_identity::KeyCreation::open_only);
  if (!identity) return fail(identity.error());
  auto loaded = machine_store::load_registration();
  if (!loaded) return fail(loaded.error());
  machine_store::Registration registration = std::move(*loaded);
  // A rotated record that could not be written yet; stored again at every attempt until it is.
  bool unstored = false;

  // Every iteration builds a new server session. On a connection, network or signaling failure the
  // session is dropped and the loop waits kConnectBackoff. A true result from wait_for ends the
  // loop with success.
  for (;;) {
    if (stop.raised()) return {};
    // A failed write keeps unstored set, so the same record is tried again on the next attempt;
    // the attempt goes ahead either way.
    if (unstored) unstored = !machine_store::store_registration(registration).has_value();

    auto server = machine_http::open_server_session();
    if (!server) {
      if (stop.wait_for(clock, kConnectBackoff)) return {};
      continue;
    }
    auto credentials =
        machine_enrollment::refresh_credentials(*server, *identity, registration, clock);
    if (!credentials) {
      // Only a network failure is retried. Any other refresh error ends run_host.
      if (credentials.error() != code::machine_network_unavailable)
        return fail(credentials.error());
      server = std::unexpected(Error(code::machine_network_unavailable));  // closes the session
      if (stop.wait_for(clock, kConnectBackoff)) return {};
      continue;
    }
    // The refreshed registration replaces the old one even when it was not written, so later
    // refreshes start from it.
    registration = std::move(credentials->registration);
    unstored = !credentials->stored;

    auto opened =
        machine_http::open_signaling_connection(*server, credentials->access_token.view(), clock);
    if (!opened) {
      server = std::unexpected(Error(code::machine_network_unavailable));
      if (stop.wait_for(clock, kConnectBackoff)) return {};
      continue;
    }
    auto outcome = run_session_driver(DriverInputs{
        *server,
        *opened->signaling,
        std::move(opened->authenticated),
        std::string(credentials->access_token.view()),
        credentials->login.id,
        credentials->login.device_id,
        *desktop_application,
        stop,
        clock,
    });
    // Tear-down follows every driver run, whatever its outcome, so each attempt starts with a new
    // signaling connection and a new server session.
    machine_http::close_signaling_connection(*opened->signaling);
    opened->signaling.reset();
    server = std::unexpected(Error(code::machine_network_unavailable));

    // A stopped driver ends the loop with success, and a terminal error ends it with that error.
    // Any other outcome waits kSessionBackoff and starts over.
    if (outcome && *outcome == DriverEnd::stopped) return {};
    if (!outcome && is_terminal(outcome.error())) return fail(outcome.error());
    if (stop.wait_for(clock, kSessionBackoff)) return {};
  }
}

}  // namespace zelvo::headless
