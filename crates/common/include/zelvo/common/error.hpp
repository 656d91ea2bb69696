// The error vocabulary: every failure the system reports is exactly one code text.
//
// A code is compared by exact, case-sensitive string equality. Codes the server returns pass
// through unchanged (they need not be in the vocabulary); the composed print queue codes are the
// only codes built at run time. Results are `std::expected<T, Error>`.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo {

class Error {
 public:
  explicit Error(std::string code) : code_(std::move(code)) {}
  explicit Error(std::string_view code) : code_(code) {}
  explicit Error(const char* code) : code_(code) {}

  const std::string& code() const noexcept { return code_; }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.code_ == b.code_; }
  friend bool operator==(const Error& a, std::string_view code) noexcept { return a.code_ == code; }

 private:
  std::string code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// `return fail(code::machine_key_unavailable);`
inline std::unexpected<Error> fail(std::string_view code) {
  return std::unexpected(Error(code));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

// Renders an error for the one diagnostic line of a helper process: the code in double quotes.
std::string describe(const Error& error);

namespace code {
// Machine state, enrollment, installation and server access of the machine as a whole.
inline constexpr std::string_view machine_admin_required = "machine_admin_required";
inline constexpr std::string_view machine_enrollment_protocol_invalid =
    "machine_enrollment_protocol_invalid";
inline constexpr std::string_view machine_enrollment_failed = "machine_enrollment_failed";
inline constexpr std::string_view machine_existing_service_conflict =
    "machine_existing_service_conflict";
inline constexpr std::string_view machine_service_install_failed = "machine_service_install_failed";
inline constexpr std::string_view machine_service_start_failed = "machine_service_start_failed";
inline constexpr std::string_view machine_service_stop_failed = "machine_service_stop_failed";
inline constexpr std::string_view machine_installed_application_required =
    "machine_installed_application_required";
inline constexpr std::string_view machine_storage_protection_required =
    "machine_storage_protection_required";
inline constexpr std::string_view machine_key_unavailable = "machine_key_unavailable";
inline constexpr std::string_view machine_network_unavailable = "machine_network_unavailable";
inline constexpr std::string_view machine_authentication_failed = "machine_authentication_failed";
inline constexpr std::string_view machine_consent_required = "machine_consent_required";
inline constexpr std::string_view machine_system_service_required =
    "machine_system_service_required";
inline constexpr std::string_view machine_secure_attention_policy_blocked =
    "machine_secure_attention_policy_blocked";
inline constexpr std::string_view machine_host_worker_failed = "machine_host_worker_failed";
inline constexpr std::string_view lease_expired = "lease_expired";
inline constexpr std::string_view legal_acceptance_required = "legal_acceptance_required";
inline constexpr std::string_view legal_catalog_invalid = "legal_catalog_invalid";

// The service's link to the desktop worker.
inline constexpr std::string_view service_worker_unavailable = "service_worker_unavailable";
inline constexpr std::string_view service_worker_protocol_invalid =
    "service_worker_protocol_invalid";
inline constexpr std::string_view service_worker_session_expired = "service_worker_session_expired";
inline constexpr std::string_view service_worker_session_invalid = "service_worker_session_invalid";
inline constexpr std::string_view service_worker_identity_invalid =
    "service_worker_identity_invalid";
inline constexpr std::string_view service_worker_privilege_required =
    "service_worker_privilege_required";
inline constexpr std::string_view service_worker_protected_install_required =
    "service_worker_protected_install_required";

// Secure attention requests.
inline constexpr std::string_view sas_request_invalid = "sas_request_invalid";
inline constexpr std::string_view sas_identity_invalid = "sas_identity_invalid";
inline constexpr std::string_view sas_session_expired = "sas_session_expired";
inline constexpr std::string_view sas_rate_limited = "sas_rate_limited";
inline constexpr std::string_view sas_platform_unavailable = "sas_platform_unavailable";
inline constexpr std::string_view sas_policy_required = "sas_policy_required";
inline constexpr std::string_view sas_protected_install_required = "sas_protected_install_required";
inline constexpr std::string_view sas_pipe_unavailable = "sas_pipe_unavailable";
// The success reply of a SAS pipe; not an error code.
inline constexpr std::string_view sas_requested = "sas_requested";

// The controller's secure channel.
inline constexpr std::string_view peer_authentication_failed = "peer_authentication_failed";
inline constexpr std::string_view peer_verification_required = "peer_verification_required";
inline constexpr std::string_view peer_record_invalid = "peer_record_invalid";
inline constexpr std::string_view peer_record_replayed = "peer_record_replayed";
inline constexpr std::string_view peer_limit_exceeded = "peer_limit_exceeded";
inline constexpr std::string_view peer_context_invalid = "peer_context_invalid";
inline constexpr std::string_view peer_controller_not_trusted = "peer_controller_not_trusted";
inline constexpr std::string_view peer_encryption_required = "peer_encryption_required";

// Remote input and screen capture, as the desktop worker reports them.
inline constexpr std::string_view input_injection_failed = "input_injection_failed";
inline constexpr std::string_view input_display_unavailable = "input_display_unavailable";
inline constexpr std::string_view input_display_changed = "input_display_changed";
inline constexpr std::string_view input_desktop_unavailable = "input_desktop_unavailable";
inline constexpr std::string_view input_elevation_required = "input_elevation_required";
inline constexpr std::string_view display_unavailable = "display_unavailable";
inline constexpr std::string_view display_failed = "display_failed";
inline constexpr std::string_view display_changed = "display_changed";
inline constexpr std::string_view capture_unavailable = "capture_unavailable";
inline constexpr std::string_view wallpaper_unavailable = "wallpaper_unavailable";

// Printer queue creation (the composed codes come from `print_queue_code`).
inline constexpr std::string_view print_queue_invalid = "print_queue_invalid";
inline constexpr std::string_view print_queue_unavailable = "print_queue_unavailable";
inline constexpr std::string_view print_queue_timeout = "print_queue_timeout";

// Reported by the server and only recognised here.
inline constexpr std::string_view session_revoked = "session_revoked";
inline constexpr std::string_view permission_denied = "permission_denied";
inline constexpr std::string_view host_login_replaced = "host_login_replaced";
inline constexpr std::string_view authentication_failed = "authentication_failed";
}  // namespace code

// Every fixed code of the vocabulary (not the composed print queue codes), for lookups and tests.
std::span<const std::string_view> vocabulary();
bool is_vocabulary_code(std::string_view text);

// "print_queue_" + phase + "_" + hresult in decimal + "_" + native. The phase must be one of
// "lookup", "install", "acl", "describe"; `native` holds only hex digits, 'x' and ',' (the caller
// filters it) and at most 80 characters. Anything else yields "print_queue_unavailable".
Error print_queue_code(std::string_view phase, std::int32_t hresult, std::string_view native);

}  // namespace zelvo
