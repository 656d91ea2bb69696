// The secure attention policy: the machine value `SoftwareSASGeneration` that lets services
// generate Ctrl+Alt+Del. It is read before every request and set once during enrollment; the
// writer never lowers or overrides a value that forbids services to generate the sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/registry.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::sas {

inline constexpr std::string_view kPolicyKey =
    R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System)";
inline constexpr std::string_view kPolicyValueName = "SoftwareSASGeneration";
// The value that enrollment writes when there is none: services may generate the sequence.
inline constexpr std::uint32_t kPolicyServices = 1;

// Passes when the value is a REG_DWORD of 1 or 3 (services allowed); anything else (missing key
// or value, another type, 0, 2 or any other number) is "sas_policy_required".
Status check_secure_attention_policy();

// Enrollment: when secure attention is `requested`, makes sure services may generate it. Needs
// an elevated process ("machine_admin_required"). A 4-byte REG_DWORD of 1 or 3 is kept as it is;
// a missing value is written as REG_DWORD 1 and read back. Any other existing value (another
// number, type or size) is left untouched and refused, as is every registry failure:
// "machine_secure_attention_policy_blocked".
Status ensure_secure_attention_policy(bool requested);

// For the operator's tool: the value as stored, nullopt when the key or the value is missing.
// Error: "machine_secure_attention_policy_blocked" when it cannot be read.
Result<std::optional<platform::RegistryValue>> read_secure_attention_policy();
// Writes the value as given (any type), creating the key when needed, or deletes it. Errors:
// "machine_admin_required" (not elevated or access denied),
// "machine_secure_attention_policy_blocked" (any other failure).
Status write_secure_attention_policy(std::uint32_t type, std::span<const std::uint8_t> data);
Status delete_secure_attention_policy();

}  // namespace zelvo::sas
