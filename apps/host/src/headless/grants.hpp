// The grants the server holds for this machine: one element per remote session a controller may
// run, with its lease and input permission. Decoded strictly and checked as a whole, so that a
// rejected answer changes no session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::headless {

inline constexpr std::size_t kMaxGrants = 4;
inline constexpr std::uint64_t kMaxGrantLeaseMs = 10'000;

struct Endpoint {
  std::string id;
};

struct Grant {
  std::string id;  // the session identifier, as given
  std::string host_login_id;
  std::string mode;   // "managed"
  std::string state;  // "pending" or "active"
  std::uint64_t lease_ms = 0;
  std::string host_access_mode;  // "machine"
  Endpoint host_device;
  Endpoint controller_device;
  bool input_allowed = false;
};

// The answer of GET /v2/hosts/grants: a bare list of grants or {"grants": [...]}. Every element
// must be a valid grant for `host_login_id`, at most 4 of them, no identifier twice:
// "machine_authentication_failed" otherwise. A grant whose lease, counted from `poll_instant`, has
// already run out at `now`: "lease_expired".
Result<std::vector<Grant>> decode_grants(const json::Value& answer, std::string_view host_login_id,
                                         Instant poll_instant, Instant now);

}  // namespace zelvo::headless
