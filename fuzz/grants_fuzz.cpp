// Fuzzes the decoding of the grants answer: whatever the server sends, the result is a refusal
// with one of the two codes, or at most four valid grants with distinct identifiers and leases in
// range that run past the poll.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "headless/grants.hpp"
#include "zelvo/common/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvo;
  const auto value =
      json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const Instant poll{seconds(100)};
  const Instant now = poll + milliseconds(5);
  const auto grants = headless::decode_grants(*value, "login-1", poll, now);
  if (!grants) {
    if (grants.error() != code::machine_authentication_failed &&
        grants.error() != code::lease_expired)
      std::abort();
    return 0;
  }
  if (grants->size() > headless::kMaxGrants) std::abort();
  for (std::size_t i = 0; i < grants->size(); ++i) {
    const auto& g = (*grants)[i];
    if (g.lease_ms < 1 || g.lease_ms > headless::kMaxGrantLeaseMs || g.host_login_id != "login-1" ||
        !Uuid::parse(g.id) || poll + milliseconds(g.lease_ms) <= now)
      std::abort();
    for (std::size_t j = 0; j < i; ++j)
      if (Uuid::parse((*grants)[j].id) == Uuid::parse(g.id)) std::abort();
  }
  return 0;
}
