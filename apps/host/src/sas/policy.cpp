/*
 * Reads, checks and writes the local machine's `SoftwareSASGeneration` registry value in the
 * 64-bit view. `check_secure_attention_policy` gates each request, and
 * `ensure_secure_attention_policy` runs at enrollment, creating the value only when it is missing
 * and then reading it back. The read, write and delete functions serve the operator's tool. The
 * check and ensure paths judge a value through `allows_services`. The ensure and operator paths
 * turn registry failures into `machine_admin_required` or the blocked code.
 */
#include "sas/policy.hpp"

#include "platform/process.hpp"

namespace zelvo::sas {

namespace {

using platform::RegistryValue;

constexpr std::string_view kBlocked = code::machine_secure_attention_policy_blocked;

// Builds the number little-endian, and only from a REG_DWORD of exactly 4 bytes. For example,
// {3,0,0,0} gives 3, while a REG_DWORD holding 8 bytes gives nullopt.
std::optional<std::uint32_t> dword_of(const RegistryValue& value) {
  if (value.type != platform::kRegDword || value.data.size() != 4) return std::nullopt;
  return static_cast<std::uint32_t>(value.data[0]) |
         static_cast<std::uint32_t>(value.data[1]) << 8 |
         static_cast<std::uint32_t>(value.data[2]) << 16 |
         static_cast<std::uint32_t>(value.data[3]) << 24;
}

bool allows_services(const RegistryValue& value) {
  const auto number = dword_of(value);
  // A value that is not a DWORD counts as not allowed, as do the numbers 0, 2 and anything above
  // 3.
  return number && (*number == 1 || *number == 3);
}

}  // namespace

Status check_secure_attention_policy() {
  // The flags limit the read to a REG_DWORD in the 64-bit view. Any failed read, including a
  // missing key, gives the same `sas_policy_required` as a forbidding value.
  const auto value = platform::reg_get_local_machine_value(
      kPolicyKey, kPolicyValueName, platform::kRrfRtRegDword | platform::kRrfSubkeyWow6464Key, 4);
  if (!value || !allows_services(*value)) return fail(code::sas_policy_required);
  return {};
}

Status ensure_secure_attention_policy(bool requested) {
  if (!requested) return {};
  // Elevation is checked before any registry access, so an unelevated process is refused even when
  // the stored value already allows services.
  if (!platform::process_token_elevated()) return fail(code::machine_admin_required);

  // An existing value decides on its own: allowed stays, anything else is left and refused.
  {
    auto key = platform::reg_open_local_machine_key(
        kPolicyKey, platform::kKeyWow64_64Key | platform::kKeyQueryValue);
    // A missing key is not an error here: it falls through to creation below. Every other open
    // failure is refused.
    if (!key && key.error() != platform::kErrorFileNotFound) return fail(kBlocked);
    if (key) {
      const auto value = platform::reg_query_value(*key, kPolicyValueName);
      if (value) return allows_services(*value) ? Status{} : fail(kBlocked);
      if (value.error() != platform::kErrorFileNotFound) return fail(kBlocked);
    }
  }

  // Missing key or value: create the key and write the value, unless someone wrote one since.
  const auto key = platform::reg_create_local_machine_key(
      kPolicyKey, platform::kKeyWow64_64Key | platform::kKeyQueryValue | platform::kKeySetValue);
  if (!key) return fail(kBlocked);
  // The value is queried again after the create, because one may have been written after the open
  // above. A value found now is judged, never overwritten.
  const auto now = platform::reg_query_value(*key, kPolicyValueName);
  if (now) {
    if (!allows_services(*now)) return fail(kBlocked);
  } else {
    if (now.error() != platform::kErrorFileNotFound) return fail(kBlocked);
    // `kPolicyServices` (1) written as little-endian DWORD bytes {1,0,0,0}.
    const std::uint8_t one[4] = {kPolicyServices, 0, 0, 0};
    if (platform::reg_set_value(*key, kPolicyValueName, platform::kRegDword, one) !=
        platform::kErrorSuccess)
      return fail(kBlocked);
  }
  // The value is read back so that the call passes only if the stored value actually allows
  // services.
  const auto written = platform::reg_query_value(*key, kPolicyValueName);
  if (!written || !allows_services(*written)) return fail(kBlocked);
  return {};
}

Result<std::optional<RegistryValue>> read_secure_attention_policy() {
  auto key = platform::reg_open_local_machine_key(
      kPolicyKey, platform::kKeyWow64_64Key | platform::kKeyQueryValue);
  if (!key) {
    // A missing key or a missing value both return an empty optional rather than an error, which
    // lets the tool show "not set".
    if (key.error() == platform::kErrorFileNotFound) return std::optional<RegistryValue>();
    return fail(kBlocked);
  }
  auto value = platform::reg_query_value(*key, kPolicyValueName);
  if (!value) {
    if (value.error() == platform::kErrorFileNotFound) return std::optional<RegistryValue>();
    return fail(kBlocked);
  }
  return std::optional<RegistryValue>(std::move(*value));
}

namespace {

// Shared by write and delete. An access-denied create reports `machine_admin_required`, the same
// code as an unelevated process.
Result<platform::RegistryKey> open_for_writing() {
  if (!platform::process_token_elevated()) return fail(code::machine_admin_required);
  auto key = platform::reg_create_local_machine_key(
      kPolicyKey, platform::kKeyWow64_64Key | platform::kKeyQueryValue | platform::kKeySetValue);
  if (!key)
    return fail(key.error() == platform::kErrorAccessDenied ? code::machine_admin_required
                                                            : kBlocked);
  return std::move(*key);
}

Status from_error(std::uint32_t error) {
  if (error == platform::kErrorSuccess) return {};
  return fail(error == platform::kErrorAccessDenied ? code::machine_admin_required : kBlocked);
}

}  // namespace

Status write_secure_attention_policy(std::uint32_t type, std::span<const std::uint8_t> data) {
  const auto key = open_for_writing();
  if (!key) return fail(key.error());
  return from_error(platform::reg_set_value(*key, kPolicyValueName, type, data));
}

Status delete_secure_attention_policy() {
  const auto key = open_for_writing();
  if (!key) return fail(key.error());
  const auto error = platform::reg_delete_value(*key, kPolicyValueName);
  // Deleting a value that is already missing counts as success, so repeating the delete passes.
  return from_error(error == platform::kErrorFileNotFound ? platform::kErrorSuccess : error);
}

}  // namespace zelvo::sas
