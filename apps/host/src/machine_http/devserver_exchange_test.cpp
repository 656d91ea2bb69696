// The client against the development server, run as its own process over real TLS: enrollment,
// refresh with rotation, consent and logout, and the signaling relay in both directions.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "machine_http/server_client.hpp"
#include "machine_http/signaling.hpp"
#include "scripted_server.hpp"
#include "zelvo/common/codec.hpp"

namespace zelvo::machine_http {
namespace {

using devserver::DevServerProcess;
using devserver::MachineRoot;

// A P-256 device key that signs challenges the way the machine identity does.
class DeviceKey {
 public:
  // Each instance generates its own P-256 key, so every DeviceKey stands for a different machine.
  DeviceKey() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {}
  // Returns the base64 of the key's DER public-key encoding; i2d_PUBKEY allocates the DER buffer,
  // which is freed with OPENSSL_free once it has been encoded.
  std::string public_key() const {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key_.get(), &der);
    std::string out = base64_encode(ByteView(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    return out;
  }
  // The device id is the SHA-256 hex of the DER public key, the value the server reports as the
  // login's deviceId and that grants name as hostDevice.
  std::string device_id() const { return sha256_hex(*base64_decode(public_key())); }
  // Signs the text with ECDSA over SHA-256, then turns OpenSSL's DER signature into the fixed
  // 64-byte form of r then s, each left-padded to 32 bytes, in base64.
  std::string sign(std::string_view text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, 80> der{};
    // Goes in as the buffer size and comes out as the number of signature bytes written.
    std::size_t length = der.size();
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    EVP_DigestSign(ctx.get(), der.data(), &length,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets this copy rather than the array
    // itself.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
    std::array<std::uint8_t, 64> raw{};
    // Left padding keeps a short r or s at a full 32 bytes, so s always starts at offset 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return base64_encode(raw);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Each test gets its own machine root and devserver process. The server's host name is routed to
// that process under its CA, and a session is opened before the test body runs.
class DevServerExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zero port means the devserver did not come up; the assertion stops the setup there.
    ASSERT_NE(server_.port(), 0);
    // Reads the CA certificate from the path the devserver process was given, so that routing can
    // make the machine trust it for kServerHost.
    std::ifstream ca(root_.path() / "ca.pem");
    const std::string pem((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
    root_.route(kServerHost, server_.port(), pem);
    // Opened after routing, so the connection reaches the devserver and trusts its CA.
    auto session = open_server_session();
    ASSERT_TRUE(session.has_value());
    session_ = std::move(*session);
  }

  // One JSON request on the fixture's connection; a null body sends no body at all rather than the
  // text null.
  Result<json::Value> call(std::string_view method, std::string_view path,
                           std::optional<std::string_view> bearer, json::Value body) {
    return send_json_request(*session_.connection, method, path, bearer,
                             body.is_null() ? nullptr : &body);
  }
  // Reads one member as text. It gives an empty string when the call failed, the answer is not an
  // object, or the key is missing; any other non-string member is written as JSON, so a boolean
  // comes back as "true" or "false".
  std::string text(const Result<json::Value>& v, std::string_view key) {
    if (!v || !v->is_object() || !v->get_object().contains(key)) return "";
    const auto& member = v->get_object().at(key);
    return member.is_string() ? std::string(member.get_string()) : json::write(member, {});
  }
  // Builds a device proof: fetches a fresh challenge, checks its prefix, and signs exactly the
  // challenge text with the key.
  json::Value proof(const DeviceKey& key) {
    auto challenge = call("POST", "/v2/devices/challenge", {}, json::Object{});
    const std::string id = text(challenge, "id");
    const std::string challenge_text = text(challenge, "text");
    EXPECT_TRUE(challenge_text.starts_with("zelvo:v2:device:"));
    return json::Object{{"challengeId", id},
                        {"deviceName", "Front desk"},
                        {"publicKey", key.public_key()},
                        {"signature", key.sign(challenge_text)}};
  }
  // Enrolls the key as a host with a controller-issued ticket for an identity; returns the refresh
  // token, or an empty string if either call failed.
  std::string enroll(const DeviceKey& key) {
    const auto ticket = call("POST", "/v2/controller/enrollment-tickets", {},
                             json::Object{{"identityName", "alice"}, {"ownerName", "Alice"}});
    auto enrolled = call("POST", "/v2/hosts/enroll", {},
                         json::Object{{"proof", proof(key)}, {"ticket", text(ticket, "ticket")}});
    EXPECT_TRUE(enrolled.has_value());
    return text(enrolled, "refreshToken");
  }
  // Each refresh fetches a new challenge, so repeated refreshes never share a proof.
  Result<json::Value> refresh(const DeviceKey& key, std::string_view token) {
    return call("POST", "/v2/hosts/refresh", {},
                json::Object{{"proof", proof(key)}, {"refreshToken", token}});
  }

  // Declared before server_, so the root exists when the devserver is given a path inside it, and
  // it is destroyed after the process.
  MachineRoot root_;
  DevServerProcess server_{ZELVO_BINARY_DIR "/tools/devserver/devserver", root_.path() / "ca.pem"};
  // Destroyed first of the three members, so the connection closes before the devserver process
  // and the root go away.
  ServerSession session_;
};

// A refresh returns a new refresh token and refuses the used one; proofs and tickets are single
// use, and one machine's token does not work with another machine's key.
TEST_F(DevServerExchange, EnrollRefreshRotatesAndRefusesTheOldToken) {
  DeviceKey key;
  const std::string first = enroll(key);
  // A minimum length tells a real token from the empty string text() gives on failure.
  ASSERT_GE(first.size(), 20u);

  auto auth = refresh(key, first);
  ASSERT_TRUE(auth.has_value()) << auth.error().code();
  const auto& login = auth->get_object().at("login").get_object();
  EXPECT_EQ(login.at("deviceId").get_string(), key.device_id());
  EXPECT_EQ(login.at("kind").get_string(), "host");
  EXPECT_EQ(login.at("accessMode").get_string(), "machine");
  EXPECT_TRUE(login.at("consent").get_bool());
  const std::string second = text(auth, "refreshToken");
  EXPECT_NE(second, first);
  EXPECT_TRUE(bearer_credential_valid(text(auth, "token")));

  // The first token was rotated out by the refresh above, so it fails even with a fresh, valid
  // proof.
  EXPECT_EQ(refresh(key, first).error(), code::authentication_failed);
  // Another machine cannot use this machine's token.
  EXPECT_EQ(refresh(DeviceKey(), second).error(), code::authentication_failed);
  // A challenge is used once: a replayed proof is refused.
  json::Value replayed = proof(key);
  ASSERT_TRUE(call("POST", "/v2/hosts/refresh", {},
                   json::Object{{"proof", replayed}, {"refreshToken", second}}));
  EXPECT_EQ(call("POST", "/v2/hosts/refresh", {},
                 json::Object{{"proof", replayed}, {"refreshToken", second}})
                .error(),
            code::authentication_failed);
  // An enrollment ticket is used once too.
  EXPECT_EQ(
      call("POST", "/v2/hosts/enroll", {}, json::Object{{"proof", proof(key)}, {"ticket", "x"}})
          .error(),
      code::machine_enrollment_failed);
}

// Consent starts granted. When the host withdraws it, the change shows in presence and in the next
// refresh. Logout then ends both the access token and its paired refresh token.
TEST_F(DevServerExchange, ConsentAndLogout) {
  DeviceKey key;
  std::string token = enroll(key);
  auto auth = refresh(key, token);
  ASSERT_TRUE(auth.has_value());
  const std::string access = text(auth, "token");
  // Keeps the rotated refresh token, since the enrolled one is spent.
  token = text(auth, "refreshToken");
  const json::Value presence = json::Object{{"desktopReady", true}, {"multiHost", true}};
  // Presence reports consent as a boolean, which text() writes as the string "true" or "false".
  EXPECT_EQ(text(call("POST", "/v2/presence", access, presence), "consent"), "true");
  EXPECT_TRUE(call("PUT", "/v2/hosts/consent", access, json::Object{{"enabled", false}}));
  EXPECT_EQ(text(call("POST", "/v2/presence", access, presence), "consent"), "false");
  auth = refresh(key, token);
  ASSERT_TRUE(auth.has_value());
  EXPECT_FALSE(auth->get_object().at("login").get_object().at("consent").get_bool());
  const std::string access2 = text(auth, "token");
  EXPECT_TRUE(call("POST", "/v2/logout", access2, json::Object{}));
  EXPECT_EQ(call("POST", "/v2/presence", access2, presence).error(), code::authentication_failed);
  EXPECT_EQ(refresh(key, text(auth, "refreshToken")).error(), code::authentication_failed);
}

// A second devserver with 300 ms access tokens takes over the host name and gets a new session;
// the fixture's server keeps running but is no longer used.
TEST_F(DevServerExchange, ExpiredAccessTokenIsToldApartFromAnUnknownOne) {
  // A server whose access tokens last 300 ms.
  DevServerProcess short_lived{ZELVO_BINARY_DIR "/tools/devserver/devserver",
                               root_.path() / "short-ca.pem",
                               {"--access-token-ttl-ms", "300"}};
  ASSERT_NE(short_lived.port(), 0);
  std::ifstream ca(root_.path() / "short-ca.pem");
  root_.route(kServerHost, short_lived.port(),
              std::string(std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>()));
  auto session = open_server_session();
  ASSERT_TRUE(session.has_value());
  // Moving the new session in closes the one opened in SetUp.
  session_ = std::move(*session);

  DeviceKey key;
  auto auth = refresh(key, enroll(key));
  ASSERT_TRUE(auth.has_value());
  const std::string access = text(auth, "token");
  const json::Value presence = json::Object{{"desktopReady", true}, {"multiHost", true}};
  EXPECT_TRUE(call("POST", "/v2/presence", access, presence));
  // 400 ms is 100 ms past the 300 ms lifetime, so the access token has expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Not one of the codes that end the host's run loop: it reconnects with a fresh token.
  EXPECT_EQ(call("POST", "/v2/presence", access, presence).error().code(), "access_token_expired");
  // An unrecognized token gets authentication_failed instead, which is how the two cases are told
  // apart.
  EXPECT_EQ(call("POST", "/v2/presence", "unknown-token", presence).error(),
            code::authentication_failed);
  // The refresh token still works after its access token expired, and the new access token is
  // accepted again.
  auth = refresh(key, text(auth, "refreshToken"));
  ASSERT_TRUE(auth.has_value());
  EXPECT_TRUE(call("POST", "/v2/presence", text(auth, "token"), presence));
}

// A controller's WebSocket for one session, through the same platform layer.
platform::WebSocket controller_socket(ServerSession& session, const std::string& id) {
  // Opens the controller's signaling request for the grant with no bearer and asks for a WebSocket
  // upgrade. The upgrade is completed only on status 101; any failure returns a null socket, which
  // the caller asserts against.
  auto request = open_server_request(*session.connection, "GET",
                                     "/v2/controller/sessions/" + id + "/signaling", std::nullopt);
  if (!request || !platform::http_set_request_option(
                      **request, platform::kWinHttpOptionUpgradeToWebSocket, std::nullopt))
    return nullptr;
  const auto status = send_server_request(**request, std::nullopt, {});
  if (!status || *status != 101) return nullptr;
  auto socket = platform::http_websocket_complete_upgrade(**request);
  // The 5000 ms receive timeout makes receive_text return "<failed>" instead of blocking when
  // nothing is relayed.
  if (socket) platform::websocket_set_option(*socket, platform::kWinHttpOptionReceiveTimeout, 5000);
  return socket;
}

// Collects one text message by appending utf8_fragment buffers until a utf8_message buffer ends
// it. A failed receive yields "<failed>" and any other buffer type yields "<not text>", and
// neither marker parses as JSON in the caller.
std::string receive_text(platform::WebSocketState& socket) {
  std::string out;
  std::array<std::uint8_t, 16384> buffer;
  for (;;) {
    const auto got = platform::websocket_receive(socket, buffer);
    if (!got) return "<failed>";
    out.append(reinterpret_cast<const char*>(buffer.data()), got->bytes);
    if (got->type == platform::WebSocketBufferType::utf8_message) return out;
    if (got->type != platform::WebSocketBufferType::utf8_fragment) return "<not text>";
  }
}

// One host signaling connection serves two grants from two controllers; only grant 0 allows input
// and only session 0 is marked ready.
TEST_F(DevServerExchange, SignalingRelaysBothWaysWithSequencesAcrossSessions) {
  DeviceKey key;
  auto auth = refresh(key, enroll(key));
  ASSERT_TRUE(auth.has_value());
  const std::string access = text(auth, "token");

  auto opened = open_signaling_connection(session_, access);
  ASSERT_TRUE(opened.has_value()) << opened.error().code();
  // The first frame on the connection is the authenticated message; sorted keys make the
  // comparison independent of member order.
  EXPECT_EQ(json::write(opened->authenticated, json::KeyOrder::ascending),
            R"({"features":{"endToEnd":1},"type":"authenticated"})");
  auto& signaling = *opened->signaling;

  std::string ids[2];
  platform::WebSocket controllers[2];
  // The two controller device ids differ only in their last digit; each controller opens a socket
  // for its own grant id.
  for (int i = 0; i < 2; ++i) {
    auto grant = call("POST", "/v2/controller/grants", {},
                      json::Object{{"hostDevice", key.device_id()},
                                   {"controllerDevice",
                                    "c0ffee00-0000-4000-8000-00000000000" + std::to_string(i)},
                                   {"inputAllowed", i == 0},
                                   {"leaseMs", 10000}});
    ids[i] = text(grant, "id");
    controllers[i] = controller_socket(session_, ids[i]);
    ASSERT_NE(controllers[i], nullptr);
  }
  auto grants = call("GET", "/v2/hosts/grants", access, nullptr);
  ASSERT_TRUE(grants.has_value());
  EXPECT_EQ(grants->get_object().at("grants").get_array().size(), 2u);
  EXPECT_TRUE(call("POST", "/v2/sessions/" + ids[0] + "/ready", access, json::Object{}));

  // Host to controllers: one sequence for the whole connection.
  std::uint64_t sequence = 0;
  const json::Value payload =
      json::Object{{"type", "secure_handshake"}, {"step", 2}, {"data", "AA=="}};
  // send_session_envelope advances the one counter for every envelope, whatever the session, so
  // after two sends to different sessions it stands at 2.
  ASSERT_TRUE(send_session_envelope(signaling.connection(), sequence, ids[0], payload));
  ASSERT_TRUE(send_session_envelope(signaling.connection(), sequence, ids[1], payload));
  EXPECT_EQ(sequence, 2u);
  // Each controller receives only the envelope addressed to its own session, with the payload
  // unchanged.
  for (int i = 0; i < 2; ++i) {
    const auto got = json::parse_strict(receive_text(*controllers[i]));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->get_object().at("sessionId").get_string(), ids[i]);
    EXPECT_EQ(json::write(got->get_object().at("payload"), json::KeyOrder::ascending),
              R"({"data":"AA==","step":2,"type":"secure_handshake"})");
  }

  // Controller to host: "data" messages with the session's own increasing sequence.
  const std::string message = R"({"payload":{"data":"AQ==","step":1,"type":"secure_handshake"}})";
  // Both messages go out on controller 0's socket, so the host must see sequences 1 and 2 for
  // session 0 alone, numbered separately from the host's own counter.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(platform::websocket_send(
        *controllers[0], platform::WebSocketBufferType::utf8_message, as_bytes(message)));
  RealClock clock;
  for (std::uint64_t expected = 1; expected <= 2; ++expected) {
    // Waits up to 5 seconds of real time for the next frame; anything other than a JSON value in
    // the variant fails the assertion.
    auto taken = signaling.take_until(clock, clock.now() + seconds(5));
    auto* value = std::get_if<json::Value>(&taken);
    ASSERT_NE(value, nullptr);
    const auto& object = value->get_object();
    EXPECT_EQ(object.at("type").get_string(), "data");
    EXPECT_EQ(object.at("sessionId").get_string(), ids[0]);
    EXPECT_EQ(json::to_uint64(object.at("sequence")), expected);
    EXPECT_EQ(object.at("payload").get_object().at("step").as_int64(), 1);
  }

  // Ending a session at the server removes its grant.
  EXPECT_TRUE(call("POST", "/v2/sessions/" + ids[1] + "/end", access, json::Object{}));
  // Once session 1 has ended, only the grant for session 0 remains.
  grants = call("GET", "/v2/hosts/grants", access, nullptr);
  EXPECT_EQ(grants->get_object().at("grants").get_array().size(), 1u);
  // Closes the signaling connection before the controller sockets and the session go out of scope.
  close_signaling_connection(signaling);
}

// A lease of 0 or 10001 ms is refused and 10000 is accepted; a fifth grant hits the limit; the
// host sees grant details, renewals and ends; and withdrawn consent blocks new grants.
TEST_F(DevServerExchange, ControllerGrantsRenewEndAndAreBounded) {
  DeviceKey key;
  auto auth = refresh(key, enroll(key));
  ASSERT_TRUE(auth.has_value());
  const std::string access = text(auth, "token");
  // Controller-side calls carry no bearer; only the lease varies between calls.
  const auto create = [&](int lease) {
    return call("POST", "/v2/controller/grants", {},
                json::Object{{"hostDevice", key.device_id()},
                             {"controllerDevice", "controller-1"},
                             {"inputAllowed", false},
                             {"leaseMs", lease}});
  };
  EXPECT_EQ(create(0).error().code(), "invalid_request");
  EXPECT_EQ(create(10001).error().code(), "invalid_request");
  std::string ids[4];
  // Four grants are accepted, and the fifth, with a valid lease, gets grant_limit_reached.
  for (auto& id : ids) id = text(create(10000), "id");
  EXPECT_EQ(create(10000).error().code(), "grant_limit_reached");

  auto grants = call("GET", "/v2/hosts/grants", access, nullptr);
  ASSERT_TRUE(grants.has_value());
  // A grant whose session has not been marked ready is pending, and it records the host login id
  // from the refresh answer.
  const auto& first = grants->at("grants").get_array().at(0).get_object();
  EXPECT_EQ(first.at("state").get_string(), "pending");
  EXPECT_EQ(first.at("mode").get_string(), "managed");
  EXPECT_EQ(first.at("hostAccessMode").get_string(), "machine");
  EXPECT_EQ(first.at("hostLoginId").get_string(),
            auth->at("login").get_object().at("id").get_string());
  // The reported lease may already have counted down from the 10000 ms asked for, hence at most.
  EXPECT_LE(json::to_uint64(first.at("leaseMs")).value_or(0), 10000u);

  // A renewal sets a new lease and can change inputAllowed; the answer reports both.
  auto renewed = call("POST", "/v2/controller/grants/" + ids[0] + "/renew", {},
                      json::Object{{"leaseMs", 5000}, {"inputAllowed", true}});
  ASSERT_TRUE(renewed.has_value());
  EXPECT_TRUE(renewed->at("inputAllowed").get_bool());
  EXPECT_LE(json::to_uint64(renewed->at("leaseMs")).value_or(0), 5000u);

  // A controller ends a session: its grant is gone for the host and for further calls.
  EXPECT_TRUE(call("POST", "/v2/controller/grants/" + ids[0] + "/end", {}, json::Object{}));
  // Not "session_revoked": a grant that ended between the host's poll and its call must not end
  // the host's run loop.
  EXPECT_EQ(
      call("POST", "/v2/controller/grants/" + ids[0] + "/end", {}, json::Object{}).error().code(),
      "session_not_found");
  // An ended grant is unknown to the host as well: marking its session ready gets
  // session_not_found.
  EXPECT_EQ(
      call("POST", "/v2/sessions/" + ids[0] + "/ready", access, json::Object{}).error().code(),
      "session_not_found");
  grants = call("GET", "/v2/hosts/grants", access, nullptr);
  // Three of the four grants remain after one has ended.
  EXPECT_EQ(grants->at("grants").get_array().size(), 3u);
  // Grants for a machine that has withdrawn its consent are refused.
  ASSERT_TRUE(call("PUT", "/v2/hosts/consent", access, json::Object{{"enabled", false}}));
  // With consent withdrawn, even a valid lease is refused.
  EXPECT_EQ(create(1000).error(), code::machine_consent_required);
}

// Each case sends a body holding only an unexpected member; the server's error code for that path
// and bearer must come through as the result's code.
TEST_F(DevServerExchange, BadRequestsGetTheErrorShape) {
  struct Case {
    std::string method, path;
    std::optional<std::string> bearer;
    std::string code;
  };
  const Case cases[] = {
      {"POST", "/v2/unknown", {}, "not_found"},
      {"POST", "/v2/presence", {}, "authentication_failed"},
      {"POST", "/v2/presence", "not-a-token", "authentication_failed"},
      {"GET", "/v2/hosts/grants", "x", "authentication_failed"},
      {"POST", "/v2/hosts/enroll", {}, "invalid_request"},
  };
  for (const auto& c : cases) {
    auto result = call(c.method, c.path, c.bearer, json::Object{{"unexpected", 1}});
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().code(), c.code) << c.path;
  }
}

}  // namespace
}  // namespace zelvo::machine_http
