// Credential refresh with the real machine key and registration store of a simulated machine:
// against the development server (rotation, the old token refused) and against a scripted server
// whose answers break the rules.
#include "machine_enrollment/refresh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "machine_store/protected_file.hpp"
#include "machine_store/test_machine.hpp"
#include "scripted_server.hpp"
#include "zelvo/common/codec.hpp"

namespace zelvo::machine_enrollment {
namespace {

using devserver::DevServerProcess;
using devserver::ScriptedConnection;
using devserver::ScriptedServer;
using machine_http::kServerHost;
using machine_store::Registration;

// Each test runs on a simulated machine whose root holds the network file and the registration
// store. `SetUp` opens or creates the real machine key.
class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identity =
        machine_identity::open_machine_identity(machine_identity::KeyCreation::create_if_missing);
    ASSERT_TRUE(identity.has_value()) << identity.error().code();
    identity_ = std::move(*identity);
    auto spki = machine_identity::public_key_info(identity_.key);
    ASSERT_TRUE(spki.has_value());
    // This is the identifier the login in a good answer must name.
    device_id_ = machine_identity::device_identifier(*spki);
  }
  // The network file pointing `kServerHost` at the port and CA is written first, then the session
  // is opened. Requests need both steps done.
  void connect(std::uint16_t port, std::string_view ca_pem) {
    devserver::write_network_file(machine_.root(), kServerHost, port, ca_pem);
    auto session = machine_http::open_server_session();
    ASSERT_TRUE(session.has_value());
    session_ = std::move(*session);
  }
  // The placeholder names let a test see that a rotation replaces identity and owner names while
  // the device name and `unattended` survive.
  Registration registration(std::string token) const {
    Registration r;
    r.refresh_token = SecretString(std::move(token));
    r.device_name = "Muhasebe-PC";
    r.identity_name = "old identity";
    r.owner_name = "old owner";
    r.unattended = true;
    return r;
  }
  // A POST without a bearer credential, on the fixture's session.
  Result<json::Value> call(std::string_view path, json::Value body) {
    return machine_http::send_json_request(*session_.connection, "POST", path, std::nullopt, &body);
  }
  // Enrolls this machine at the development server as the enrollment does, and stores the record.
  std::string enroll() {
    // Enrollment runs as follows: a ticket from the controller endpoint, a challenge signed under
    // "Muhasebe-PC", and the enroll call with proof and ticket. The returned refresh token is
    // stored with the placeholder names.
    auto ticket = call("/v2/controller/enrollment-tickets",
                       json::Object{{"identityName", "ayse"}, {"ownerName", "Ayşe"}});
    auto challenge = call("/v2/devices/challenge", json::Object{});
    // `EXPECT` is used rather than `ASSERT`, because gtest's `ASSERT` macros need a function
    // returning void and `enroll` returns the token.
    EXPECT_TRUE(ticket && challenge);
    auto proof =
        machine_identity::sign_device_challenge(identity_.key, challenge->at("id").get_string(),
                                                challenge->at("text").get_string(), "Muhasebe-PC");
    EXPECT_TRUE(proof.has_value());
    auto enrolled = call(
        "/v2/hosts/enroll",
        json::Object{{"proof", *json::parse_strict(machine_identity::device_proof_json(*proof))},
                     {"ticket", ticket->at("ticket")}});
    EXPECT_TRUE(enrolled.has_value());
    const std::string token(enrolled->at("refreshToken").get_string());
    EXPECT_TRUE(machine_store::store_registration(registration(token)));
    return token;
  }

  machine_store::testing::TestMachine machine_;
  machine_identity::MachineIdentity identity_;
  std::string device_id_;
  machine_http::ServerSession session_;
};

TEST_F(Refresh, RotatesTheStoredTokenAndTheOldOneIsRefused) {
  DevServerProcess server(ZELVO_BINARY_DIR "/tools/devserver/devserver",
                          machine_.root() / "devserver-ca.pem");
  // A zero port is treated as a server that did not start.
  ASSERT_NE(server.port(), 0);
  // The CA certificate the development server wrote is read whole into a string for the network
  // file.
  std::ifstream in(machine_.root() / "devserver-ca.pem");
  connect(server.port(),
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  const std::string first = enroll();

  // The refresh starts from the record as loaded from the store, the same way the host would.
  auto loaded = machine_store::load_registration();
  ASSERT_TRUE(loaded.has_value());
  auto credentials = refresh_credentials(session_, identity_, *loaded);
  ASSERT_TRUE(credentials.has_value()) << credentials.error().code();
  EXPECT_TRUE(machine_http::bearer_credential_valid(credentials->access_token.view()));
  EXPECT_EQ(credentials->login.device_id, device_id_);
  EXPECT_EQ(credentials->login.kind, "host");
  EXPECT_FALSE(credentials->login.id.empty());

  // After the refresh, the stored record holds the rotated token and the server's names "ayse" and
  // "Ayşe" in place of the placeholders.
  auto rotated = machine_store::load_registration();
  ASSERT_TRUE(rotated.has_value());
  EXPECT_NE(rotated->refresh_token.view(), first);
  EXPECT_EQ(rotated->device_name, "Muhasebe-PC");
  EXPECT_EQ(rotated->identity_name, "ayse");
  EXPECT_EQ(rotated->owner_name, "Ayşe");

  // The access token works as the bearer credential.
  const json::Value presence = json::Object{{"desktopReady", false}, {"multiHost", true}};
  // Presence is posted with the new access token as the bearer credential.
  EXPECT_TRUE(machine_http::send_json_request(*session_.connection, "POST", "/v2/presence",
                                              credentials->access_token.view(), &presence));

  // The token that was rotated out is refused, and the stored record stays as it was.
  auto stale = refresh_credentials(session_, identity_, registration(first));
  // The server's own refusal code is expected here, passed through unchanged rather than mapped to
  // `machine_authentication_failed`.
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), code::authentication_failed);
  // A refused refresh stores nothing, so the rotated token stays on disk.
  EXPECT_EQ(machine_store::load_registration()->refresh_token, rotated->refresh_token);

  // The stored one keeps working.
  EXPECT_TRUE(refresh_credentials(session_, identity_, *rotated).has_value());
}

// A scripted server answers each case's challenge and refresh, so `refresh_credentials` meets each
// rule violation in turn.
TEST_F(Refresh, AnswersThatBreakTheRules) {
  const std::string good_login = R"({"id":"login-1","kind":"host","deviceId":")" + device_id_ +
                                 R"(","accessMode":"machine","consent":true})";
  // `auth` builds a refresh answer around a login. Passing `extra` as "" drops "ownerName".
  const auto auth = [](std::string login, std::string extra = R"(,"ownerName":"o")") {
    return R"({"token":"access-1","login":)" + login +
           R"(,"refreshToken":"rotated-token-000000000","identityName":"i")" + extra + "}";
  };
  // `with` swaps the first occurrence of `from` in the good login. If `from` is absent, `find`
  // returns `npos` and `std::string::replace` throws `out_of_range`.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string login = good_login;
    login.replace(login.find(from), from.size(), to);
    return login;
  };
  // This upper-cased copy of the device id must be refused like another device's.
  std::string upper = device_id_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string challenge;
    std::string answer;
    std::string code;  // empty: success
  };
  const std::string challenge =
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","text":"zelvo:v2:device:0123456789"})";
  // The cases whose challenge is broken never reach the refresh, so their answer is left empty.
  const Case cases[] = {
      {"good", challenge, auth(good_login), ""},
      {"challenge id a number", R"({"id":5,"text":"zelvo:v2:device:0123456789"})", "",
       "machine_authentication_failed"},
      {"challenge text missing", R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})", "",
       "machine_authentication_failed"},
      {"challenge text unsignable", R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","text":"x"})",
       "", "machine_key_unavailable"},
      {"no ownerName", challenge, auth(good_login, ""), "machine_authentication_failed"},
      {"login not an object", challenge, auth("[]"), "machine_authentication_failed"},
      {"login without accessMode", challenge, auth(with(R"("accessMode":"machine",)", "")),
       "machine_authentication_failed"},
      {"upper-case device id", challenge, auth(with(device_id_, upper)),
       "machine_consent_required"},
      {"another device", challenge, auth(with(device_id_, std::string(64, 'a'))),
       "machine_consent_required"},
      {"not a host", challenge, auth(with(R"("kind":"host")", R"("kind":"user")")),
       "machine_consent_required"},
      {"access mode null", challenge,
       auth(with(R"("accessMode":"machine")", R"("accessMode":null)")), "machine_consent_required"},
      {"consent withdrawn", challenge, auth(with(R"("consent":true)", R"("consent":false)")),
       "machine_consent_required"},
      {"server refusal", challenge, R"({"error":"session_revoked"})", "session_revoked"},
      {"rotated token too short for the record", challenge,
       R"({"token":"a","login":)" + good_login +
           R"(,"refreshToken":"short","identityName":"i","ownerName":"o"})",
       "machine_storage_protection_required"},
  };
  // The server callback reads `index` on its own thread to pick the current case, so the index is
  // atomic.
  std::atomic<std::size_t> index = 0;
  std::atomic<bool> refresh_seen = false;
  auto server = ScriptedServer::start(kServerHost, [&](ScriptedConnection& c) {
    auto request = c.read_request();
    if (!request) return;
    const Case& current = cases[index.load()];
    // Requests are routed by target. The challenge path gets the case's challenge, and any other
    // target gets the case's answer.
    if (request->target == "/v2/devices/challenge") {
      c.respond(200, current.challenge);
    } else {
      refresh_seen = true;
      // An answer starting with "error" is sent with status 401. The "server refusal" case expects
      // its "session_revoked" code as the result.
      const bool refusal = current.answer.starts_with(R"({"error")");
      c.respond(refusal ? 401 : 200, current.answer);
    }
  });
  ASSERT_NE(server, nullptr);
  connect(server->port(), server->identity().ca_pem);
  for (; index < std::size(cases); ++index) {
    const Case& c = cases[index.load()];
    // The same record is stored before every case, so a success in one case cannot leave a rotated
    // token behind for the next.
    const Registration stored = registration("stored-token-0000000000");
    ASSERT_TRUE(machine_store::store_registration(stored));
    auto result = refresh_credentials(session_, identity_, stored);
    // Whether the record changed is checked after every case.
    const auto kept = machine_store::load_registration();
    ASSERT_TRUE(kept.has_value()) << c.name;
    if (c.code.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().code();
      EXPECT_EQ(result->access_token.view(), "access-1");
      // "rotated-token-000000000" is 23 characters, long enough for the record, unlike the "short"
      // case's 5.
      EXPECT_EQ(kept->refresh_token.view(), "rotated-token-000000000") << c.name;
      EXPECT_EQ(kept->owner_name, "o");
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().code(), c.code) << c.name;
      // Every failing case, including the storage-rule one, must leave the stored token untouched.
      EXPECT_EQ(kept->refresh_token.view(), "stored-token-0000000000") << c.name;
    }
  }
  // This guards against a table in which every case fails before the refresh endpoint is reached.
  EXPECT_TRUE(refresh_seen.load());
}

}  // namespace
}  // namespace zelvo::machine_enrollment
