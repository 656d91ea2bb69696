/*
 * Keeps the fixed list of error codes the program may report, and lets callers list it or test a
 * text against it exactly. It also quotes a code for display and builds print-queue codes from a
 * phase, a result number and a native string. When those parts are not of the allowed shape, it
 * falls back to print_queue_unavailable.
 */
#include "zelvo/common/error.hpp"

#include <algorithm>
#include <array>

namespace zelvo {

namespace {
// is_vocabulary_code scans this list linearly and compares case-sensitively.
constexpr std::array kVocabulary = {
    code::machine_admin_required,
    code::machine_enrollment_protocol_invalid,
    code::machine_enrollment_failed,
    code::machine_existing_service_conflict,
    code::machine_service_install_failed,
    code::machine_service_start_failed,
    code::machine_service_stop_failed,
    code::machine_installed_application_required,
    code::machine_storage_protection_required,
    code::machine_key_unavailable,
    code::machine_network_unavailable,
    code::machine_authentication_failed,
    code::machine_consent_required,
    code::machine_system_service_required,
    code::machine_secure_attention_policy_blocked,
    code::machine_host_worker_failed,
    code::lease_expired,
    code::legal_acceptance_required,
    code::legal_catalog_invalid,
    code::service_worker_unavailable,
    code::service_worker_protocol_invalid,
    code::service_worker_session_expired,
    code::service_worker_session_invalid,
    code::service_worker_identity_invalid,
    code::service_worker_privilege_required,
    code::service_worker_protected_install_required,
    code::sas_request_invalid,
    code::sas_identity_invalid,
    code::sas_session_expired,
    code::sas_rate_limited,
    code::sas_platform_unavailable,
    code::sas_policy_required,
    code::sas_protected_install_required,
    code::sas_pipe_unavailable,
    code::peer_authentication_failed,
    code::peer_verification_required,
    code::peer_record_invalid,
    code::peer_record_replayed,
    code::peer_limit_exceeded,
    code::peer_context_invalid,
    code::peer_controller_not_trusted,
    code::peer_encryption_required,
    code::input_injection_failed,
    code::input_display_unavailable,
    code::input_display_changed,
    code::input_desktop_unavailable,
    code::input_elevation_required,
    code::display_unavailable,
    code::display_failed,
    code::display_changed,
    code::capture_unavailable,
    code::wallpaper_unavailable,
    code::print_queue_invalid,
    code::print_queue_unavailable,
    code::print_queue_timeout,
    code::session_revoked,
    code::permission_denied,
    code::host_login_replaced,
    code::authentication_failed,
};
}  // namespace

std::string describe(const Error& error) {
  // Returns only the code in double quotes, with no escaping of its contents.
  return "\"" + error.code() + "\"";
}

std::span<const std::string_view> vocabulary() {
  return kVocabulary;
}

bool is_vocabulary_code(std::string_view text) {
  return std::find(kVocabulary.begin(), kVocabulary.end(), text) != kVocabulary.end();
}

// Accepts only four phases, and a native part of at most 80 characters drawn from hex digits, 'x'
// and ','. Anything else yields the generic code, so no free text enters the result. For example,
// ("install", -2147024891, "0x80070005") gives "print_queue_install_-2147024891_0x80070005".
Error print_queue_code(std::string_view phase, std::int32_t hresult, std::string_view native) {
  const bool known_phase =
      phase == "lookup" || phase == "install" || phase == "acl" || phase == "describe";
  const bool clean_native =
      native.size() <= 80 && std::all_of(native.begin(), native.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
               c == 'x' || c == ',';
      });
  if (!known_phase || !clean_native) return Error(code::print_queue_unavailable);
  std::string text = "print_queue_";
  // The longest result is 113 characters: 12 for the prefix, 8 for "describe", 11 for INT32_MIN,
  // two underscores and 80 native characters.
  text.append(phase).append("_").append(std::to_string(hresult)).append("_").append(native);
  return Error(std::move(text));
}

}  // namespace zelvo
