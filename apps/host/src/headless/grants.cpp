/*
 * Decodes the server's grant list into Grant values and rejects the whole answer at the first bad
 * element. decode_grants finds the list, caps its length, decodes each element with read_grant
 * (which uses read_endpoint for the two device objects), rejects repeated identifiers, and only
 * then checks leases against the clock. A structural error is therefore always reported ahead of
 * an expired lease.
 */
#include "headless/grants.hpp"

#include <algorithm>

#include "zelvo/common/uuid.hpp"

namespace zelvo::headless {

namespace {

// Every format and value failure in this file reports this one code.
constexpr std::string_view kInvalid = code::machine_authentication_failed;

Result<Endpoint> read_endpoint(const json::Fields& fields, std::string_view key) {
  auto object = fields.object(key);
  if (!object) return fail(kInvalid);
  auto id = json::Fields(**object, kInvalid).string("id");
  if (!id) return fail(kInvalid);
  return Endpoint{std::string(*id)};
}

// All fields are read before any is judged, so a missing field, a wrong type and a wrong value all
// end in kInvalid. The lease must lie in 1..kMaxGrantLeaseMs, the login must equal host_login_id
// exactly, and the identifier must parse as a UUID.
Result<Grant> read_grant(const json::Value& value, std::string_view host_login_id) {
  auto fields = json::Fields::of(value, kInvalid);
  if (!fields) return fail(kInvalid);
  auto id = fields->string("id");
  auto login = fields->string("hostLoginId");
  auto mode = fields->string("mode");
  auto state = fields->string("state");
  auto lease = fields->uint64("leaseMs");
  auto access = fields->string("hostAccessMode");
  auto host = read_endpoint(*fields, "hostDevice");
  auto controller = read_endpoint(*fields, "controllerDevice");
  auto input = fields->boolean("inputAllowed");
  if (!id || !login || !mode || !state || !lease || !access || !host || !controller || !input)
    return fail(kInvalid);
  if (!Uuid::parse(*id) || *login != host_login_id || *mode != "managed" ||
      (*state != "pending" && *state != "active") || *lease < 1 || *lease > kMaxGrantLeaseMs ||
      *access != "machine")
    return fail(kInvalid);
  return Grant{std::string(*id),
               std::string(*login),
               std::string(*mode),
               std::string(*state),
               *lease,
               std::string(*access),
               std::move(*host),
               std::move(*controller),
               *input};
}

}  // namespace

Result<std::vector<Grant>> decode_grants(const json::Value& answer, std::string_view host_login_id,
                                         Instant poll_instant, Instant now) {
  const json::Array* list = answer.if_array();
  if (list == nullptr) {
    auto fields = json::Fields::of(answer, kInvalid);
    if (!fields) return fail(kInvalid);
    auto grants = fields->array("grants");
    if (!grants) return fail(kInvalid);
    list = *grants;
  }
  // The count is checked before any element is decoded, so five grants are refused even when each
  // one is valid.
  if (list->size() > kMaxGrants) return fail(kInvalid);
  std::vector<Grant> grants;
  grants.reserve(list->size());
  for (const json::Value& element : *list) {
    auto grant = read_grant(element, host_login_id);
    if (!grant) return fail(grant.error());
    // Compared as UUIDs, so that one session cannot be granted twice under two spellings.
    const auto uuid = Uuid::parse(grant->id);
    if (std::any_of(grants.begin(), grants.end(),
                    [&](const Grant& other) { return Uuid::parse(other.id) == uuid; }))
      return fail(kInvalid);
    grants.push_back(std::move(*grant));
  }
  // Runs only after every element has decoded. Example: a poll at 100 s with a 5000 ms lease runs
  // out at 105 s, and a now of exactly 105 s already counts as expired because the test is <=.
  for (const Grant& grant : grants) {
    if (poll_instant + milliseconds(grant.lease_ms) <= now) return fail(code::lease_expired);
  }
  return grants;
}

}  // namespace zelvo::headless
