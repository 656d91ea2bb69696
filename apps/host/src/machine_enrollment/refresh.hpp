// Credential refresh: the machine proves its identity again and trades its stored refresh token
// for a short-lived access token and a rotated refresh token. The rotated token is stored before
// the access token is handed out, so a crash after the refresh leaves the newest token on disk.
#pragma once

#include <optional>
#include <string>

#include "machine_http/server_client.hpp"
#include "machine_identity/machine_identity.hpp"
#include "machine_store/registration.hpp"
#include "zelvo/common/bytes.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::machine_enrollment {

// The server's view of this host login.
struct Login {
  std::string id;                          // the host login identifier
  std::string kind;                        // "host"
  std::string device_id;                   // this machine's device identifier
  std::optional<std::string> access_mode;  // "machine"
  bool consent = false;
};

struct Credentials {
  SecretString access_token;  // the bearer credential for the calls of this connection
  Login login;
  // The record with the rotated refresh token, and whether it could be stored. The server has
  // already retired the old token, so a caller that could not store the new one keeps it and
  // stores it again later; giving up would leave only a refused token on disk.
  machine_store::Registration registration;
  bool stored = false;
};

// A fresh server challenge (POST /v2/devices/challenge) signed by the machine key under
// `device_name`. A challenge without string "id" and "text" is `malformed_code`; the client's and
// the signing's errors pass through.
Result<machine_identity::DeviceProof> sign_server_challenge(
    machine_http::ServerSession& server, const machine_identity::MachineIdentity& identity,
    std::string_view device_name, std::string_view malformed_code, Clock& clock);

// One refresh attempt. A rotated record that meets the record's rules but cannot be written is not
// an error: the credentials come back with `stored` false. Errors: "machine_authentication_failed"
// (challenge without string id and text, undecodable public key, malformed answer),
// "machine_consent_required" (the login is not this device's, not a host, not machine access, or
// without consent), the signing errors, the client's errors (server codes pass through), and the
// store's errors.
Result<Credentials> refresh_credentials(machine_http::ServerSession& server,
                                        const machine_identity::MachineIdentity& identity,
                                        const machine_store::Registration& registration,
                                        Clock& clock = real_clock());

}  // namespace zelvo::machine_enrollment
