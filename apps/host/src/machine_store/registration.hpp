// The registration record: what makes an enrolled machine enrolled. Kept as the protected file
// "registration.dpapi"; written by enrollment, rewritten after every credential refresh, removed
// when the machine is disabled.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "legal/legal.hpp"
#include "zelvo/common/bytes.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::machine_store {

inline constexpr std::size_t kMinRefreshToken = 20;
inline constexpr std::size_t kMaxRefreshToken = 512;
inline constexpr std::size_t kMinDeviceName = 1;
inline constexpr std::size_t kMaxDeviceName = 80;

// Members in their serialized order.
struct Registration {
  SecretString refresh_token;  // "refreshToken": 20 to 512 bytes on store
  std::string device_name;     // "deviceName": 1 to 80 bytes on store
  std::string identity_name;   // "identityName": as the server gave it
  std::string owner_name;      // "ownerName": as the server gave it
  bool unattended = false;     // "unattended": must be true on store and on load
  // "legalAcceptance": left out entirely when absent, never written as null.
  std::optional<legal::Acceptance> legal_acceptance;

  Registration clone() const {
    return {refresh_token.clone(), device_name, identity_name, owner_name, unattended,
            legal_acceptance};
  }
};

// Checks the legal acceptance (when the catalog requires one) and the field rules, then seals and
// replaces the record. Errors: "legal_acceptance_required"; "machine_storage_protection_required"
// for a field rule, a record too large to be read back, or any storage failure. A refusal leaves
// the previous record as it was.
Status store_registration(const Registration& registration);
// Reads, unseals and parses the record, then checks `unattended` and the legal acceptance.
// Errors: "machine_storage_protection_required" (missing, unreadable, malformed, not unattended),
// "legal_acceptance_required".
Result<Registration> load_registration();
// Removes the record; a missing one counts as removed.
Status remove_registration();

// The same, deciding with a given catalog and clock.
Status store_registration(const Registration& registration, const legal::Catalog& catalog,
                          const Clock& clock);
Result<Registration> load_registration(const legal::Catalog& catalog, const Clock& clock);

// The record's plaintext: compact JSON, members in record order.
SecretString registration_json(const Registration& registration);

}  // namespace zelvo::machine_store
