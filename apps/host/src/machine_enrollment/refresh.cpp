/*
 * Asks the server for a challenge, signs it with the machine key, and trades that proof plus the
 * stored refresh token for an access token, a login and a rotated refresh token.
 * `sign_server_challenge` supplies the proof. `refresh_credentials` derives the expected device
 * identifier from the proof's own public key, posts the refresh, and checks the answer's shape and
 * then the login's rules. It stores the rotated registration before returning. The refresh token
 * in the request body and the tokens in the answer are overwritten in place once no longer needed,
 * on early returns too.
 */
#include "machine_enrollment/refresh.hpp"

#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::machine_enrollment {

namespace {

// Every structural failure in this file shares this one code, so a caller cannot tell a malformed
// challenge from a malformed answer.
constexpr std::string_view kAuthFailed = code::machine_authentication_failed;

// Overwrites the text of a string member that held a secret before the value is released.
void wipe_member(json::Object& object, std::string_view key) {
  // Only a present string member is wiped. The wipe writes over the parsed tree's own buffer, not
  // over a copy.
  if (auto* value = object.if_contains(key); value != nullptr && value->is_string())
    wipe(value->get_string().data(), value->get_string().size());
}

// Every member is required. "accessMode" must be present but may be null.
Result<Login> read_login(const json::Object& object) {
  const json::Fields fields(object, kAuthFailed);
  auto id = fields.string("id");
  auto kind = fields.string("kind");
  auto device_id = fields.string("deviceId");
  auto access_mode = fields.optional_string("accessMode");
  auto consent = fields.boolean("consent");
  // `optional_string` accepts both an absent and a null member, so `has` is what rejects an absent
  // "accessMode" as `kAuthFailed`. A null one gets through here and is refused later as consent
  // required.
  if (!id || !kind || !device_id || !access_mode || !consent || !fields.has("accessMode"))
    return fail(kAuthFailed);
  Login login;
  login.id = std::string(*id);
  login.kind = std::string(*kind);
  login.device_id = std::string(*device_id);
  // A null access mode stays `nullopt`, which step 6 then refuses.
  if (*access_mode) login.access_mode = std::string(**access_mode);
  login.consent = *consent;
  return login;
}

}  // namespace

Result<machine_identity::DeviceProof> sign_server_challenge(
    machine_http::ServerSession& server, const machine_identity::MachineIdentity& identity,
    std::string_view device_name, std::string_view malformed_code, Clock& clock) {
  // The challenge request's body is an empty JSON object.
  const json::Value empty = json::Object();
  // Sent without a bearer credential.
  auto challenge = machine_http::send_json_request(
      *server.connection, "POST", "/v2/devices/challenge", std::nullopt, &empty, clock);
  if (!challenge) return fail(challenge.error());
  const json::Value* id =
      challenge->is_object() ? challenge->get_object().if_contains("id") : nullptr;
  const json::Value* text =
      challenge->is_object() ? challenge->get_object().if_contains("text") : nullptr;
  // The caller chooses this code. `refresh_credentials` passes `machine_authentication_failed`.
  if (id == nullptr || text == nullptr || !id->is_string() || !text->is_string())
    return fail(malformed_code);
  // Signing errors pass through unchanged; for example, the tests expect `machine_key_unavailable`
  // for an unsignable challenge text.
  return machine_identity::sign_device_challenge(identity.key, id->get_string(), text->get_string(),
                                                 device_name);
}

Result<Credentials> refresh_credentials(machine_http::ServerSession& server,
                                        const machine_identity::MachineIdentity& identity,
                                        const machine_store::Registration& registration,
                                        Clock& clock) {
  // 1-2. A fresh challenge, signed under the stored device name.
  auto proof =
      sign_server_challenge(server, identity, registration.device_name, kAuthFailed, clock);
  if (!proof) return fail(proof.error());

  // 3. The device identifier the answer must name.
  const auto public_key = base64_decode(proof->public_key);
  // An undecodable public key in the proof is reported as `kAuthFailed`.
  if (!public_key) return fail(kAuthFailed);
  // The identifier comes from the key the proof was actually signed with, so step 6 compares the
  // login against that key.
  const std::string device_id = machine_identity::device_identifier(*public_key);

  // 4. The refresh itself.
  auto body_text = machine_identity::device_proof_json(*proof);
  // The proof text is parsed back into a value so that it nests in the body as an object, not as a
  // string.
  auto proof_value = json::parse_strict(body_text);
  if (!proof_value) return fail(kAuthFailed);
  json::Value body = json::Object{{"proof", std::move(*proof_value)},
                                  {"refreshToken", registration.refresh_token.view()}};
  auto answer = machine_http::send_json_request(*server.connection, "POST", "/v2/hosts/refresh",
                                                std::nullopt, &body, clock);
  // This runs right after the send and before the result is checked, so the refresh token copy in
  // the body is overwritten on both the failure and the success paths.
  wipe_member(body.get_object(), "refreshToken");
  if (!answer) return fail(answer.error());
  // This guard's destructor runs on every return below, including each `fail`. The returned
  // `Credentials` are unaffected because they hold `std::string` copies made before it runs.
  struct WipeAnswer {
    json::Value& value;
    ~WipeAnswer() {
      if (value.is_object()) {
        wipe_member(value.get_object(), "token");
        wipe_member(value.get_object(), "refreshToken");
      }
    }
  } wipe_answer{*answer};

  // 5. The answer as `Auth`.
  auto fields = json::Fields::of(*answer, kAuthFailed);
  // An answer that is not an object fails here.
  if (!fields) return fail(kAuthFailed);
  auto token = fields->string("token");
  auto login_object = fields->object("login");
  auto refresh_token = fields->string("refreshToken");
  auto owner_name = fields->string("ownerName");
  auto identity_name = fields->string("identityName");
  if (!token || !login_object || !refresh_token || !owner_name || !identity_name)
    return fail(kAuthFailed);
  // A login object with missing or mistyped members is `kAuthFailed`, not a consent failure.
  auto login = read_login(**login_object);
  if (!login) return fail(login.error());

  // 6. The login must be this machine's, a host's, with machine access and consent.
  if (login->device_id != device_id || login->kind != "host" ||
      login->access_mode != std::optional<std::string>("machine") || !login->consent)
    return fail(code::machine_consent_required);

  // 7. The rotated registration is stored before the access token is used. A token the record
  // could never hold is the answer's fault; a store that fails is the machine's, and the caller
  // keeps the record to store it again.
  if (refresh_token->size() < machine_store::kMinRefreshToken ||
      refresh_token->size() > machine_store::kMaxRefreshToken)
    return fail(code::machine_storage_protection_required);
  // The device name, `unattended` and legal acceptance carry over from the old record. The
  // identity and owner names are replaced by the server's.
  machine_store::Registration rotated;
  rotated.refresh_token = SecretString(std::string(*refresh_token));
  rotated.device_name = registration.device_name;
  rotated.identity_name = std::string(*identity_name);
  rotated.owner_name = std::string(*owner_name);
  rotated.unattended = registration.unattended;
  rotated.legal_acceptance = registration.legal_acceptance;
  // A store failure only clears `stored`. The refresh still succeeds and the caller keeps
  // `rotated` to store it later.
  const bool stored = machine_store::store_registration(rotated).has_value();

  // 8. The access token and the login.
  return Credentials{SecretString(std::string(*token)), std::move(*login), std::move(rotated),
                     stored};
}

}  // namespace zelvo::machine_enrollment
