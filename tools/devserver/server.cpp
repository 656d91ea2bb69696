// The development server. One thread runs everything (the io_context), so the state needs no
// locks. Every connection is bounded: TLS handshake and request reading have deadlines, request
// headers and bodies have size limits, WebSocket messages are at most 2 MiB, a WebSocket that does
// not authenticate in time is closed, and a peer that does not read its messages is dropped.
#include "server.hpp"

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <vector>

#include "viewer_files.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Time = SteadyClock::time_point;
// Access tokens stay in access_tokens_ for this long after their expiry; expire() drops one only
// once expiry plus this hour has passed, so during that hour host_by_token can still report it as
// expired.
constexpr auto kExpiredTokenMemory = std::chrono::hours(1);

namespace {

// Header and body limits are set on each request parser; going over them is answered with 431 or
// 413, and the connection is not kept alive.
constexpr std::size_t kMaxHeaderBytes = 8192;
constexpr std::size_t kMaxBodyBytes = 65536;
// Largest WebSocket message read on a host socket; a controller socket reads at most 1024 bytes
// less.
constexpr std::size_t kMaxMessageBytes = 2'097'152;
// A controller's payload is wrapped before it reaches the host; keep room for the wrapping.
constexpr std::size_t kMaxControllerMessageBytes = kMaxMessageBytes - 1024;
// Bytes a WebSocketPeer may have waiting to be written, the message in flight included, before
// send() drops that peer.
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
// Compared in admit() with the use count of the shared connection counter, which counts TLS and
// viewer connections together.
constexpr std::size_t kMaxConnections = 256;
// create_grant answers 409 to a fifth grant for the same host until one of the four ends.
constexpr std::size_t kMaxGrantsPerHost = 4;
// Largest sequence a host envelope may carry; an envelope with a larger one is treated as not an
// envelope and dropped.
constexpr std::uint64_t kMaxSequence = 9'007'199'254'740'991;
// These deadlines are set on the lowest stream layer: one for the TLS handshake, one for each
// request read and each response write.
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// A host socket that has not sent a valid authenticate message this long after its upgrade is
// closed.
constexpr auto kAuthenticateTimeout = std::chrono::seconds(10);
// How long a connection that ends after its last response keeps reading away what its client
// still sends.
constexpr auto kLingerTimeout = std::chrono::seconds(5);
// Every challenge text starts with this prefix, followed by 32 hex digits of fresh randomness.
constexpr std::string_view kChallengePrefix = "zelvo:v2:device:";

// Makes a URL-safe token from 32 random bytes. The base64 form is 44 characters ending in one '=',
// which is dropped, and '+' and '/' become '-' and '_', so every token is 43 characters long.
std::string random_token() {
  std::string text = base64_encode(random_array<32>());
  std::string out;
  for (char c : text) {
    if (c == '+')
      out.push_back('-');
    else if (c == '/')
      out.push_back('_');
    else if (c != '=')
      out.push_back(c);
  }
  return out;
}

// Verifies a device proof's signature: `spki` is the DER SubjectPublicKeyInfo of a P-256 key,
// `signature` the 64 bytes r||s over SHA-256 of `text`.
bool verify_signature(const Bytes& spki, const Bytes& signature, std::string_view text) {
  // Lengths are checked before any parsing: the key's DER must be exactly 91 bytes and the
  // signature exactly 64, otherwise the proof fails at once.
  if (spki.size() != 91 || signature.size() != 64) return false;
  const unsigned char* p = spki.data();
  // d2i_PUBKEY moves p past the bytes it used; requiring p to stop at the buffer's end refuses DER
  // followed by trailing bytes.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())), EVP_PKEY_free);
  if (!key || p != spki.data() + spki.size() || !EVP_PKEY_is_a(key.get(), "EC")) return false;
  char group[64] = {};
  std::size_t group_length = 0;
  // Only an EC key on the named group prime256v1 is accepted; a key of another type or curve fails
  // here.
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_length) != 1 ||
      std::string_view(group, group_length) != "prime256v1")
    return false;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  // r and s are the two 32-byte halves of the signature, each read as a big-endian number.
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds; on any failure they are freed
  // here, and BN_free ignores a null pointer.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // EVP_DigestVerify expects an ECDSA signature in DER form, so the raw r||s pair is re-encoded
  // first; i2d allocates the buffer, which der_owner releases with OPENSSL_free.
  unsigned char* der = nullptr;
  const int der_length = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_length <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* d) { OPENSSL_free(d); });
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Hashes text with SHA-256 and verifies it against the key; any OpenSSL failure on the way
  // yields false rather than an error.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_length),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

// What a handler returns for the transport to turn into an HTTP response; the defaults give a 200
// JSON reply.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;         // a redirect's target
  std::size_t head_length = 0;  // for HEAD: the length the GET body would have (body empty)
  // When set, respond() sends head_length as Content-Length alongside the empty body.
  bool head = false;
};

// Builds a body of the form {"error":code}; for example, error_reply(404, "not_found") is a 404
// with body {"error":"not_found"}.
Reply error_reply(unsigned status, std::string_view code) {
  std::string body;
  json::Writer(body).begin_object().key("error").string(code).end_object();
  return {status, std::move(body)};
}

Reply json_reply(const json::Value& value) {
  // Object keys are written in ascending order, so the same value always serialises to the same
  // text.
  return {200, json::write(value, json::KeyOrder::ascending)};
}

// Splits an absolute path into its segments without the slashes: "/v2/hosts/enroll" gives v2,
// hosts, enroll, while "/v2/" gives v2 and one empty segment, because a trailing slash leaves an
// empty last part.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    // The path starts with '/' here, and again after each remove_prefix(slash), which leaves the
    // next '/' in front.
    path.remove_prefix(1);  // the '/'
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return parts;
}

// A WebSocket peer as the state sees it.
class Peer {
 public:
  // State holds peers only through weak_ptr, so a connection that has gone away simply stops
  // locking, and State is never told.
  virtual ~Peer() = default;
  virtual void send(std::string text) = 0;
  virtual void close() = 0;
};

// An issued challenge, kept until check_proof uses it or expire() drops it at expires.
struct Challenge {
  std::string text;
  Time expires;
};

// Issued by enrollment_ticket(); enroll() copies its two names into the new Host.
struct EnrollmentTicket {
  std::string identity_name;
  std::string owner_name;
  Time expires;
};

// The server's record of one enrolled machine; device_id is the SHA-256 hex of the public key that
// proved it.
struct Host {
  std::string device_id;
  std::string login_id;
  std::string device_name;
  std::string identity_name;
  std::string owner_name;
  // New hosts start consenting and logged in. logout clears logged_in, after which refresh, token
  // checks and socket authentication refuse the host, while its record stays listed.
  bool consent = true;
  bool logged_in = true;
  bool desktop_ready = false;
  bool present = false;
  // The only refresh token currently valid for this host; refresh() replaces it each time, and
  // logout empties it.
  std::string refresh_token;
  // The host's authenticated signaling socket, if any; a new authentication closes and replaces
  // the previous one.
  std::weak_ptr<Peer> socket;
};

// A control session between one host and one controller, stored in grants_ under its id.
struct Grant {
  std::string id;
  std::string host_device;
  std::string controller_device;
  bool input_allowed = false;
  // Set when the host reports the session ready; grant_json then shows state active instead of
  // pending.
  bool active = false;
  // expire() ends the grant once this time is reached; renew_grant moves it forward.
  Time lease_end;
  // Sequence numbers the relay stamps on each direction, starting with 1 for the first relayed
  // message; the sender's own sequence is never forwarded.
  std::uint64_t to_host_sequence = 0;
  std::uint64_t to_controller_sequence = 0;
  // The controller socket attached for this session; a later attach closes and replaces it.
  std::weak_ptr<Peer> controller;
};

// Everything the server knows. Used from the server's one thread only.
class State {
 public:
  // Options are copied; the TTL fields of this copy set the lifetimes of challenges, tickets and
  // access tokens.
  explicit State(const Options& options) : options_(options) {}

  // Serves one API request and returns its reply; each call first drops expired state.
  Reply handle(http::verb method, std::string_view target, std::string_view authorization,
               std::string_view body);

  // WebSocket side.
  enum class SocketKind { none, host, controller };
  struct Upgrade {
    SocketKind kind = SocketKind::none;
    std::string session_id;
  };
  // Decides from the upgrade target which kind of socket this is; none means the upgrade is
  // refused.
  Upgrade classify_upgrade(std::string_view target) const;
  // A host socket's message; returns false when the socket must be closed.
  bool host_message(const std::shared_ptr<Peer>& peer, std::string& device_id,
                    std::string_view text);
  // Relays a controller message to the session's host; false closes the controller socket.
  bool controller_message(const std::string& session_id, std::string_view text);
  // Attaches peer as the controller of an existing session; false when the session is unknown.
  bool attach_controller(const std::string& session_id, const std::shared_ptr<Peer>& peer);

 private:
  Time now() const { return SteadyClock::now(); }
  // The host of a valid access token; nullptr otherwise, with `expired` set for a known token
  // whose time is over.
  Host* host_by_token(std::string_view authorization, bool& expired);
  std::optional<std::string> check_proof(const json::Object& proof, std::string_view code,
                                         Reply& failure);
  json::Value grant_json(const Grant& grant, const Host& host) const;
  json::Value login_json(const Host& host) const;
  void end_grant(const std::string& id);
  void expire();

  Reply challenge();
  Reply enroll(const json::Value& body);
  Reply refresh(const json::Value& body);
  Reply consent(Host& host, const json::Value& body);
  Reply logout(Host& host);
  Reply signaling_ticket(Host& host);
  Reply presence(Host& host, const json::Value& body);
  Reply grants(Host& host);
  Reply session_call(Host& host, std::string_view id, std::string_view what);
  Reply enrollment_ticket(const json::Value& body);
  Reply hosts() const;
  Reply create_grant(const json::Value& body);
  Reply renew_grant(std::string_view id, const json::Value& body);

  Options options_;
  std::map<std::string, Challenge> challenges_;  // by challenge id (lower-case form)
  std::map<std::string, EnrollmentTicket> enrollment_tickets_;
  std::map<std::string, Host> hosts_;                  // by device identifier
  std::map<std::string, std::string> refresh_tokens_;  // token -> device identifier
  // access token -> (device identifier, expiry); a token stays here up to kExpiredTokenMemory
  // after its expiry.
  std::map<std::string, std::pair<std::string, Time>> access_tokens_;
  // signaling ticket -> (device identifier, expiry); each ticket is used once, by a host socket's
  // authenticate message.
  std::map<std::string, std::pair<std::string, Time>> signaling_tickets_;
  std::map<std::string, Grant> grants_;  // by session identifier
};

// Drops everything whose time is over. Each State::handle call and each WebSocket message calls
// this first, so no timers are needed.
void State::expire() {
  const Time t = now();
  std::erase_if(challenges_, [&](const auto& e) { return e.second.expires <= t; });
  std::erase_if(enrollment_tickets_, [&](const auto& e) { return e.second.expires <= t; });
  // Expired access tokens are remembered for a while, so that a host using one is told to get a
  // new one rather than that it is unknown (which would end it for good).
  std::erase_if(access_tokens_,
                [&](const auto& e) { return e.second.second + kExpiredTokenMemory <= t; });
  std::erase_if(signaling_tickets_, [&](const auto& e) { return e.second.second <= t; });
  // Ids are collected first because end_grant erases from grants_, which would invalidate the
  // loop's iterator.
  std::vector<std::string> ended;
  for (const auto& [id, grant] : grants_)
    if (grant.lease_end <= t) ended.push_back(id);
  for (const auto& id : ended) end_grant(id);
}

void State::end_grant(const std::string& id) {
  auto it = grants_.find(id);
  if (it == grants_.end()) return;
  // A live controller is sent an ended message and then closed; the host is not messaged here.
  if (auto controller = it->second.controller.lock()) {
    std::string text;
    json::Writer(text)
        .begin_object()
        .key("sessionId")
        .string(id)
        .key("type")
        .string("ended")
        .end_object();
    controller->send(std::move(text));
    controller->close();
  }
  grants_.erase(it);
}

// For example, "Bearer abc" looks up token abc, while "bearer abc" or a missing header gives
// nullptr with expired false.
Host* State::host_by_token(std::string_view authorization, bool& expired) {
  constexpr std::string_view kBearer = "Bearer ";
  expired = false;
  if (!authorization.starts_with(kBearer)) return nullptr;
  const auto it = access_tokens_.find(std::string(authorization.substr(kBearer.size())));
  if (it == access_tokens_.end()) return nullptr;
  // A token past its expiry but still remembered sets expired, so the caller answers
  // access_token_expired instead of authentication_failed.
  if (it->second.second <= now()) {
    expired = true;
    return nullptr;
  }
  const auto host = hosts_.find(it->second.first);
  // A token whose host record is missing or logged out gives nullptr with expired false.
  if (host == hosts_.end() || !host->second.logged_in) return nullptr;
  return &host->second;
}

// The login object that enroll and refresh return; login_id changes with every enrolment.
json::Value State::login_json(const Host& host) const {
  json::Object login;
  login["id"] = host.login_id;
  login["kind"] = "host";
  login["deviceId"] = host.device_id;
  login["accessMode"] = "machine";
  login["consent"] = host.consent;
  return login;
}

json::Value State::grant_json(const Grant& grant, const Host& host) const {
  // Milliseconds left on the lease, clamped to 1..10000 for the reply: 12000 ms left would show as
  // 10000, and 0 or less as 1.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(grant.lease_end - now()).count();
  json::Object out;
  out["id"] = grant.id;
  out["hostLoginId"] = host.login_id;
  out["mode"] = "managed";
  out["state"] = grant.active ? "active" : "pending";
  out["leaseMs"] = static_cast<std::uint64_t>(std::clamp<std::int64_t>(left, 1, 10000));
  out["hostAccessMode"] = "machine";
  out["hostDevice"] = json::Object{{"id", grant.host_device}};
  out["controllerDevice"] = json::Object{{"id", grant.controller_device}};
  out["inputAllowed"] = grant.input_allowed;
  return out;
}

// Checks a device proof against an issued challenge (used once) and returns the device
// identifier.
std::optional<std::string> State::check_proof(const json::Object& proof, std::string_view code,
                                              Reply& failure) {
  // Fields reads the proof object; only() refuses any key other than the four named.
  json::Fields fields(proof, "invalid_request");
  auto challenge_id = fields.string("challengeId");
  auto device_name = fields.string("deviceName");
  auto public_key = fields.string("publicKey");
  auto signature = fields.string("signature");
  if (!challenge_id || !device_name || !public_key || !signature ||
      !fields.only({"challengeId", "deviceName", "publicKey", "signature"}) ||
      device_name->empty() || device_name->size() > 80) {
    failure = error_reply(400, "invalid_request");
    return std::nullopt;
  }
  // The id is parsed and written back with to_string, the same form challenge() stored it under;
  // an id that does not parse is treated as unknown.
  const auto id = Uuid::parse(*challenge_id);
  const auto it = id ? challenges_.find(id->to_string()) : challenges_.end();
  // An unknown, expired or already used challenge answers 401 with the caller's error code.
  if (it == challenges_.end()) {
    failure = error_reply(401, code);
    return std::nullopt;
  }
  // The text is moved out before the erase, because the map entry goes away with it.
  const std::string text = std::move(it->second.text);
  challenges_.erase(it);  // used once, whatever follows
  const auto spki = base64_decode(*public_key);
  const auto sig = base64_decode(*signature);
  if (!spki || !sig || !verify_signature(*spki, *sig, text)) {
    failure = error_reply(401, code);
    return std::nullopt;
  }
  // The device identifier is the SHA-256 hex of the public key bytes, so the same key always maps
  // to the same host record.
  return sha256_hex(*spki);
}

Reply State::challenge() {
  // Returns the id and the text the device must sign; the entry lives for
  // options_.challenge_ttl_ms.
  const std::string id = Uuid::generate_v4().to_string();
  const std::string text = std::string(kChallengePrefix) + hex_encode(random_array<16>());
  challenges_[id] = {text, now() + std::chrono::milliseconds(options_.challenge_ttl_ms)};
  return json_reply(json::Object{{"id", id}, {"text", text}});
}

// Turns an enrollment ticket plus a device proof into a host record and a first refresh token. No
// access token is issued here; refresh() gives the first one.
Reply State::enroll(const json::Value& body) {
  auto fields = json::Fields::of(body, "invalid_request");
  if (!fields) return error_reply(400, "invalid_request");
  auto proof = fields->object("proof");
  auto ticket = fields->string("ticket");
  if (!proof || !ticket || !fields->only({"proof", "ticket"}))
    return error_reply(400, "invalid_request");
  const auto ticket_it = enrollment_tickets_.find(std::string(*ticket));
  // An unknown or expired ticket answers 403 before the proof is looked at, so the proof's
  // challenge stays unused in that case.
  if (ticket_it == enrollment_tickets_.end()) return error_reply(403, "machine_enrollment_failed");
  const EnrollmentTicket granted = ticket_it->second;
  enrollment_tickets_.erase(ticket_it);  // one-time, even when the proof fails
  Reply failure;
  const auto device_id = check_proof(**proof, "machine_enrollment_failed", failure);
  if (!device_id) return failure;

  // Enrolling again replaces the server's record of the machine and its tokens.
  if (auto old = hosts_.find(*device_id); old != hosts_.end()) {
    // The old tokens stop working and the old socket is closed; the new record below takes the old
    // one's place in hosts_ under the same device id.
    refresh_tokens_.erase(old->second.refresh_token);
    std::erase_if(access_tokens_, [&](const auto& e) { return e.second.first == *device_id; });
    if (auto socket = old->second.socket.lock()) socket->close();
  }
  Host host;
  host.device_id = *device_id;
  // Every enrolment gets a fresh login id, even for a device already known.
  host.login_id = Uuid::generate_v4().to_string();
  // check_proof has already required deviceName to be a string, so at() finds it.
  host.device_name = std::string((*proof)->at("deviceName").get_string());
  host.identity_name = granted.identity_name;
  host.owner_name = granted.owner_name;
  host.refresh_token = random_token();
  refresh_tokens_[host.refresh_token] = host.device_id;
  json::Object answer;
  answer["login"] = login_json(host);
  answer["refreshToken"] = host.refresh_token;
  answer["identityName"] = host.identity_name;
  answer["ownerName"] = host.owner_name;
  hosts_[host.device_id] = std::move(host);
  return json_reply(answer);
}

// Exchanges a device proof plus the host's current refresh token for an access token and a rotated
// refresh token.
Reply State::refresh(const json::Value& body) {
  auto fields = json::Fields::of(body, "invalid_request");
  if (!fields) return error_reply(400, "invalid_request");
  auto proof = fields->object("proof");
  auto token = fields->string("refreshToken");
  if (!proof || !token || !fields->only({"proof", "refreshToken"}))
    return error_reply(400, "invalid_request");
  Reply failure;
  // The proof is checked, and its challenge used up, before the refresh token is looked at.
  const auto device_id = check_proof(**proof, "authentication_failed", failure);
  if (!device_id) return failure;
  // The token must be the current one of this very device: a rotated-out token, or one that
  // belongs to another machine, is refused.
  const auto token_it = refresh_tokens_.find(std::string(*token));
  if (token_it == refresh_tokens_.end() || token_it->second != *device_id)
    return error_reply(401, "authentication_failed");
  Host& host = hosts_.at(*device_id);
  // A logged-out host gets the same error as a bad token.
  if (!host.logged_in) return error_reply(401, "authentication_failed");
  // Rotation: the presented token is removed and a new one stored, so presenting the old token
  // again fails.
  refresh_tokens_.erase(token_it);
  host.refresh_token = random_token();
  refresh_tokens_[host.refresh_token] = host.device_id;
  const std::string access = random_token();
  // Each refresh adds one more access token; earlier access tokens stay valid until they expire.
  access_tokens_[access] = {host.device_id,
                            now() + std::chrono::milliseconds(options_.access_token_ttl_ms)};
  json::Object answer;
  answer["token"] = access;
  answer["login"] = login_json(host);
  answer["refreshToken"] = host.refresh_token;
  answer["ownerName"] = host.owner_name;
  answer["identityName"] = host.identity_name;
  return json_reply(answer);
}

// The body may hold only enabled. When it is false, create_grant refuses new grants for this host
// with 403, and presence replies report it.
Reply State::consent(Host& host, const json::Value& body) {
  auto fields = json::Fields::of(body, "invalid_request");
  if (!fields) return error_reply(400, "invalid_request");
  auto enabled = fields->boolean("enabled");
  if (!enabled || !fields->only({"enabled"})) return error_reply(400, "invalid_request");
  host.consent = *enabled;
  return json_reply(json::Object{});
}

// Logs the host out: its refresh and access tokens are removed and its socket closed, but the
// record stays in hosts_ with loggedIn false.
Reply State::logout(Host& host) {
  host.logged_in = false;
  refresh_tokens_.erase(host.refresh_token);
  host.refresh_token.clear();
  const std::string device = host.device_id;
  std::erase_if(access_tokens_, [&](const auto& e) { return e.second.first == device; });
  if (auto socket = host.socket.lock()) socket->close();
  return json_reply(json::Object{});
}

// Issues a one-time ticket for the host's signaling socket, valid for options_.ticket_ttl_ms.
Reply State::signaling_ticket(Host& host) {
  const std::string ticket = random_token();
  signaling_tickets_[ticket] = {host.device_id,
                                now() + std::chrono::milliseconds(options_.ticket_ttl_ms)};
  return json_reply(json::Object{{"ticket", ticket}});
}

// desktopReady and multiHost must both be booleans, but only desktopReady is kept; present stays
// true from here on.
Reply State::presence(Host& host, const json::Value& body) {
  auto fields = json::Fields::of(body, "invalid_request");
  if (!fields) return error_reply(400, "invalid_request");
  auto ready = fields->boolean("desktopReady");
  auto multi = fields->boolean("multiHost");
  if (!ready || !multi) return error_reply(400, "invalid_request");
  host.desktop_ready = *ready;
  host.present = true;
  // The reply tells the host its current consent.
  return json_reply(json::Object{{"consent", host.consent}});
}

// Lists only this host's grants, each with the lease time it has left.
Reply State::grants(Host& host) {
  json::Array list;
  for (const auto& [id, grant] : grants_)
    if (grant.host_device == host.device_id) list.push_back(grant_json(grant, host));
  return json_reply(json::Object{{"grants", std::move(list)}});
}

// Serves sessions/{id}/ready and sessions/{id}/end; handle() routes only those two here, so what
// is one of them.
Reply State::session_call(Host& host, std::string_view id, std::string_view what) {
  const auto parsed = Uuid::parse(id);
  const auto it = parsed ? grants_.find(parsed->to_string()) : grants_.end();
  // A grant that belongs to another host answers not found, the same as an unknown id.
  if (it == grants_.end() || it->second.host_device != host.device_id)
    return error_reply(404, "session_not_found");
  if (what == "ready") {
    it->second.active = true;
  } else {
    // Any action other than ready ends the grant and tells its controller.
    end_grant(it->first);
  }
  return json_reply(json::Object{});
}

// Controller call: stores both names, each at most 256 bytes, for the enrolment that later uses
// the ticket.
Reply State::enrollment_ticket(const json::Value& body) {
  auto fields = json::Fields::of(body, "invalid_request");
  if (!fields) return error_reply(400, "invalid_request");
  auto identity = fields->string("identityName");
  auto owner = fields->string("ownerName");
  if (!identity || !owner || identity->size() > 256 || owner->size() > 256)
    return error_reply(400, "invalid_request");
  const std::string ticket = random_token();
  enrollment_tickets_[ticket] = {std::string(*identity), std::string(*owner),
                                 now() + std::chrono::milliseconds(options_.ticket_ttl_ms)};
  return json_reply(json::Object{{"ticket", ticket}});
}

// Controller call: lists every host record; online is true while the host's socket object is still
// alive.
Reply State::hosts() const {
  json::Array list;
  for (const auto& [device, host] : hosts_) {
    json::Object h;
    h["deviceId"] = host.device_id;
    h["loginId"] = host.login_id;
    h["deviceName"] = host.device_name;
    h["identityName"] = host.identity_name;
    h["ownerName"] = host.owner_name;
    h["consent"] = host.consent;
    h["loggedIn"] = host.logged_in;
    h["present"] = host.present;
    h["desktopReady"] = host.desktop_ready;
    h["online"] = !host.socket.expired();
    list.push_back(std::move(h));
  }
  return json_reply(json::Object{{"hosts", std::move(list)}});
}

Reply State::create_grant(const json::Value& body) {
  auto fields = json::Fields::of(body, "invalid_request");
  if (!fields) return error_reply(400, "invalid_request");
  auto host_device = fields->string("hostDevice");
  auto controller_device = fields->string("controllerDevice");
  auto input = fields->boolean("inputAllowed");
  auto lease = fields->uint64("leaseMs");
  // leaseMs must be 1..10000, and the controller device 1..128 bytes.
  if (!host_device || !controller_device || !input || !lease || *lease < 1 || *lease > 10000 ||
      controller_device->empty() || controller_device->size() > 128)
    return error_reply(400, "invalid_request");
  const auto host = hosts_.find(std::string(*host_device));
  // A logged-out host counts as not found.
  if (host == hosts_.end() || !host->second.logged_in) return error_reply(404, "host_not_found");
  if (!host->second.consent) return error_reply(403, "machine_consent_required");
  // Counts this host's grants, pending and active alike, against kMaxGrantsPerHost.
  const auto count = std::count_if(grants_.begin(), grants_.end(), [&](const auto& e) {
    return e.second.host_device == host->second.device_id;
  });
  if (static_cast<std::size_t>(count) >= kMaxGrantsPerHost)
    return error_reply(409, "grant_limit_reached");
  Grant grant;
  grant.id = Uuid::generate_v4().to_string();
  grant.host_device = host->second.device_id;
  grant.controller_device = std::string(*controller_device);
  grant.input_allowed = *input;
  grant.lease_end = now() + std::chrono::milliseconds(*lease);
  // The reply is built before grant is moved into the map.
  auto answer = grant_json(grant, host->second);
  grants_[grant.id] = std::move(grant);
  return json_reply(answer);
}

// Extends a lease from now, not from its old end: renewing with leaseMs 5000 gives five seconds
// from this call.
Reply State::renew_grant(std::string_view id, const json::Value& body) {
  // The id is matched exactly as given, without the Uuid normalisation that session_call applies.
  const auto it = grants_.find(std::string(id));
  if (it == grants_.end()) return error_reply(404, "session_not_found");
  auto fields = json::Fields::of(body, "invalid_request");
  if (!fields) return error_reply(400, "invalid_request");
  auto lease = fields->uint64("leaseMs");
  // inputAllowed may be absent, and the old value then stays; when present it must be a boolean,
  // and it replaces the old value.
  auto input = fields->optional_boolean("inputAllowed");
  if (!lease || !input || *lease < 1 || *lease > 10000) return error_reply(400, "invalid_request");
  it->second.lease_end = now() + std::chrono::milliseconds(*lease);
  if (*input) it->second.input_allowed = **input;
  return json_reply(grant_json(it->second, hosts_.at(it->second.host_device)));
}

Reply State::handle(http::verb method, std::string_view target, std::string_view authorization,
                    std::string_view body_text) {
  expire();
  // Only paths under /v2/ with no query or fragment are routed; for example, /v2/hosts?x=1 answers
  // 404.
  if (target.find_first_of("?#") != std::string_view::npos || !target.starts_with("/v2/"))
    return error_reply(404, "not_found");
  json::Value body;
  // An empty body is left as a default value. A non-empty body must be strict JSON, or the call
  // fails with 400 before routing, even on routes that ignore the body.
  if (!body_text.empty()) {
    auto parsed = json::parse_strict(body_text);
    if (!parsed) return error_reply(400, "invalid_request");
    body = std::move(*parsed);
  }
  const auto parts = split_path(target);  // parts[0] == "v2"
  // Matches the method and the segments after v2, where "*" accepts any one segment. For example,
  // POST /v2/controller/grants/abc/renew matches {"controller","grants","*","renew"}, with
  // parts[3] == "abc".
  const auto is = [&](http::verb m, std::initializer_list<std::string_view> path) {
    if (method != m || parts.size() != path.size() + 1) return false;
    std::size_t i = 1;
    for (auto p : path)
      if (p != "*" && parts[i++] != p)
        return false;
      else if (p == "*")
        ++i;
    return true;
  };
  using http::verb;
  // The device and controller routes need no Authorization header; the host routes below do.
  if (is(verb::post, {"devices", "challenge"})) return challenge();
  if (is(verb::post, {"hosts", "enroll"})) return enroll(body);
  if (is(verb::post, {"hosts", "refresh"})) return refresh(body);
  if (is(verb::post, {"controller", "enrollment-tickets"})) return enrollment_ticket(body);
  if (is(verb::get, {"controller", "hosts"})) return hosts();
  if (is(verb::post, {"controller", "grants"})) return create_grant(body);
  if (is(verb::post, {"controller", "grants", "*", "renew"})) return renew_grant(parts[3], body);
  if (is(verb::post, {"controller", "grants", "*", "end"})) {
    const std::string id(parts[3]);
    if (!grants_.contains(id)) return error_reply(404, "session_not_found");
    end_grant(id);
    return json_reply(json::Object{});
  }

  // Host routes are recognised before the token is checked, so an unknown route answers 404 and a
  // known route without a valid token answers 401.
  const bool host_call = is(verb::put, {"hosts", "consent"}) || is(verb::post, {"logout"}) ||
                         is(verb::post, {"signaling-ticket"}) || is(verb::post, {"presence"}) ||
                         is(verb::get, {"hosts", "grants"}) ||
                         is(verb::post, {"sessions", "*", "ready"}) ||
                         is(verb::post, {"sessions", "*", "end"});
  if (!host_call) return error_reply(404, "not_found");
  bool expired = false;
  Host* host = host_by_token(authorization, expired);
  if (host == nullptr)
    return error_reply(401, expired ? "access_token_expired" : "authentication_failed");
  if (is(verb::put, {"hosts", "consent"})) return consent(*host, body);
  if (is(verb::post, {"logout"})) return logout(*host);
  if (is(verb::post, {"signaling-ticket"})) return signaling_ticket(*host);
  if (is(verb::post, {"presence"})) return presence(*host, body);
  if (is(verb::get, {"hosts", "grants"})) return grants(*host);
  return session_call(*host, parts[2], parts[3]);
}

// The host socket needs an exact match. The controller form is
// /v2/controller/sessions/{id}/signaling, with the id taken as it is and checked only when the
// controller attaches.
State::Upgrade State::classify_upgrade(std::string_view target) const {
  if (target == "/v2/signaling") return {SocketKind::host, {}};
  const auto parts = split_path(target);
  if (parts.size() == 5 && parts[0] == "v2" && parts[1] == "controller" && parts[2] == "sessions" &&
      parts[4] == "signaling")
    return {SocketKind::controller, std::string(parts[3])};
  return {};
}

// A session has at most one controller: attaching a new one closes the previous one.
bool State::attach_controller(const std::string& session_id, const std::shared_ptr<Peer>& peer) {
  expire();
  const auto it = grants_.find(session_id);
  if (it == grants_.end()) return false;
  if (auto old = it->second.controller.lock()) old->close();
  it->second.controller = peer;
  return true;
}

// device_id belongs to the peer and stays empty until the socket authenticates; it is set here, so
// later messages take the relay path.
bool State::host_message(const std::shared_ptr<Peer>& peer, std::string& device_id,
                         std::string_view text) {
  expire();
  auto parsed = json::parse_strict(text);
  // A message that is not a JSON object closes the socket, both before and after authentication.
  if (!parsed || !parsed->is_object()) return false;
  const json::Object& message = parsed->get_object();
  if (device_id.empty()) {
    // The first message must authenticate with a one-time ticket.
    const json::Value* type = message.if_contains("type");
    const json::Value* ticket = message.if_contains("ticket");
    // The first message must be {"type":"authenticate","ticket":...}; anything else closes the
    // socket.
    if (type == nullptr || !type->is_string() || type->get_string() != "authenticate" ||
        ticket == nullptr || !ticket->is_string())
      return false;
    const auto it = signaling_tickets_.find(std::string(ticket->get_string()));
    if (it == signaling_tickets_.end()) return false;
    const std::string device = it->second.first;
    // The ticket is removed as soon as it is found, so it works only once, even when the host
    // check below fails.
    signaling_tickets_.erase(it);
    auto host = hosts_.find(device);
    if (host == hosts_.end() || !host->second.logged_in) return false;
    // Another socket already authenticated for this host is closed and replaced by this one.
    if (auto old = host->second.socket.lock(); old && old != peer) old->close();
    host->second.socket = peer;
    device_id = device;
    // The reply is {"features":{"endToEnd":1},"type":"authenticated"}.
    std::string reply;
    json::Writer(reply)
        .begin_object()
        .key("features")
        .begin_object()
        .key("endToEnd")
        .int64(1)
        .end_object()
        .key("type")
        .string("authenticated")
        .end_object();
    peer->send(std::move(reply));
    return true;
  }
  // A session envelope: relayed to the session's controller with the session's own sequence.
  const json::Value* session = message.if_contains("sessionId");
  const json::Value* payload = message.if_contains("payload");
  const json::Value* sequence = message.if_contains("sequence");
  // An envelope needs a string sessionId, an object payload and an unsigned sequence no larger
  // than kMaxSequence. Any other message is ignored, and the socket stays open.
  if (session == nullptr || !session->is_string() || payload == nullptr || !payload->is_object() ||
      sequence == nullptr || !json::to_uint64(*sequence) ||
      *json::to_uint64(*sequence) > kMaxSequence)
    return true;  // not an envelope: dropped
  const auto it = grants_.find(std::string(session->get_string()));
  // A message for another host's session, or for a session with no attached controller, is
  // dropped.
  if (it == grants_.end() || it->second.host_device != device_id) return true;
  auto controller = it->second.controller.lock();
  if (!controller) return true;
  std::string out;
  json::Writer writer(out);
  // The relayed message has the keys payload, sequence, sessionId and type in that order, with the
  // payload's keys sorted. The host's sequence is replaced by the session's counter, so the third
  // relayed message carries sequence 3.
  writer.begin_object().key("payload").value(*payload, json::KeyOrder::ascending);
  writer.key("sequence").uint64(++it->second.to_controller_sequence);
  writer.key("sessionId").string(it->first).key("type").string("data").end_object();
  controller->send(std::move(out));
  return true;
}

// A session that has ended closes its controller socket, and so does a message that is not a JSON
// object.
bool State::controller_message(const std::string& session_id, std::string_view text) {
  expire();
  const auto it = grants_.find(session_id);
  if (it == grants_.end()) return false;
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* payload = parsed->get_object().if_contains("payload");
  if (payload == nullptr || !payload->is_object()) return true;  // dropped
  const auto host = hosts_.find(it->second.host_device);
  if (host == hosts_.end()) return false;
  auto socket = host->second.socket.lock();
  if (!socket) return true;  // host offline: dropped, as a relay would
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("payload").value(*payload, json::KeyOrder::ascending);
  // to_host_sequence counts only messages handed to a host socket; dropped messages do not advance
  // it.
  writer.key("sequence").uint64(++it->second.to_host_sequence);
  writer.key("sessionId").string(session_id).key("type").string("data").end_object();
  socket->send(std::move(out));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Transport.

// The viewer port's own rules: the request must name this loopback listener as its host (a page
// of another site that got a name resolved to 127.0.0.1 names its own), and a browser's Origin,
// when sent, must be this listener, so no other page can drive controller calls through it.
class ViewerSite {
 public:
  ViewerSite(ViewerFiles files, std::uint16_t port)
      : files_(std::move(files)),
        hosts_{"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)} {}

  bool allows(const http::request<http::string_body>& request) const {
    const auto host = request[http::field::host];
    if (std::find(hosts_.begin(), hosts_.end(), std::string_view(host.data(), host.size())) ==
        hosts_.end())
      return false;
    const auto found = request.find(http::field::origin);
    if (found == request.end()) return true;
    const std::string_view origin(found->value().data(), found->value().size());
    return std::any_of(hosts_.begin(), hosts_.end(),
                       [&](const std::string& h) { return origin == "http://" + h; });
  }

  // Only GET and HEAD reach the files; other methods answer 404.
  Reply file(http::verb method, std::string_view target) const {
    if (method != http::verb::get && method != http::verb::head)
      return error_reply(404, "not_found");
    ViewerFile found = files_.get(target);
    switch (found.kind) {
      case ViewerFile::Kind::redirect: {
        // A permanent redirect with an empty body, to the location the file set gives.
        Reply reply{308, {}, "text/plain; charset=utf-8", found.location};
        return reply;
      }
      case ViewerFile::Kind::file: {
        Reply reply{200, std::move(found.body), std::move(found.content_type), {}};
        // For HEAD the body's length is kept and the body dropped, so respond() can send the
        // length a GET would get.
        if (method == http::verb::head) {
          reply.head = true;
          reply.head_length = reply.body.size();
          reply.body.clear();
        }
        return reply;
      }
      case ViewerFile::Kind::not_found:
        break;
    }
    return error_reply(404, "not_found");
  }

 private:
  ViewerFiles files_;
  std::array<std::string, 2> hosts_;
};

// The TLS port serves everything; the plain viewer port serves the viewer's files and the
// controller calls only, so a page in a browser can be a controller without trusting the
// throw-away CA.
template <class Stream>
constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

// A WebSocket connection seen as a Peer, for either port's stream type. Each pending accept, read
// or write holds a shared_ptr to it, so it lives until those handlers stop; close() brings that
// about by closing the socket.
template <class Stream>
class WebSocketPeer : public Peer, public std::enable_shared_from_this<WebSocketPeer<Stream>> {
 public:
  // The stream comes from an HttpSession after an upgrade request; counter keeps this connection
  // counted in admit().
  WebSocketPeer(Stream stream, State& state, State::Upgrade upgrade,
                std::shared_ptr<std::size_t> counter)
      : ws_(std::move(stream)),
        state_(state),
        upgrade_(std::move(upgrade)),
        timer_(ws_.get_executor()),
        counter_(std::move(counter)) {}
  void accept(http::request<http::string_body> request) {
    // The stream's HTTP deadline is switched off, and the WebSocket stream's suggested server
    // timeouts apply instead.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(upgrade_.kind == State::SocketKind::controller ? kMaxControllerMessageBytes
                                                                        : kMaxMessageBytes);
    ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // A controller for an unknown or ended session is closed right after the handshake.
      if (self->upgrade_.kind == State::SocketKind::controller &&
          !self->state_.attach_controller(self->upgrade_.session_id, self)) {
        self->close();
        return;
      }
      if (self->upgrade_.kind == State::SocketKind::host) {
        self->timer_.expires_after(kAuthenticateTimeout);
        // The timer holds only a weak reference, so it never keeps a closed peer alive; close()
        // cancels it, which makes e non-zero.
        self->timer_.async_wait([weak = self->weak_from_this()](beast::error_code e) {
          auto me = weak.lock();
          if (!e && me && me->device_id_.empty()) me->close();
        });
      }
      // Reading starts only once the accept has completed, and for a controller only once it is
      // attached.
      self->read();
    });
  }

  // Queues text for sending; writes run one at a time, each next one started from the previous
  // one's handler.
  void send(std::string text) override {
    if (closing_) return;
    queued_bytes_ += text.size();
    if (queued_bytes_ > kMaxQueuedBytes) {  // a peer that does not read is dropped
      close();
      return;
    }
    outbox_.push_back(std::move(text));
    // A write is started only when the queue was empty before this push; otherwise one is already
    // in flight and will pick this message up.
    if (outbox_.size() == 1) write();
  }

  // Repeat calls do nothing. It shuts and closes the TCP socket directly, without a WebSocket
  // close frame, so pending operations end with errors and release their references.
  void close() override {
    if (closing_) return;
    closing_ = true;
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void read() {
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      // Any read error, including the one caused by close(), ends the peer.
      if (ec || self->closing_) {
        self->close();
        return;
      }
      if (!self->ws_.got_text()) {  // only text messages on these sockets
        self->close();
        return;
      }
      // The message is copied out and the buffer emptied before State handles it, so the next read
      // starts with an empty buffer.
      const std::string text = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      // On a host socket, device_id_ carries the authenticated device, filled in by host_message
      // when the socket authenticates.
      const bool keep = self->upgrade_.kind == State::SocketKind::host
                            ? self->state_.host_message(self, self->device_id_, text)
                            : self->state_.controller_message(self->upgrade_.session_id, text);
      if (!keep) {
        self->close();
        return;
      }
      self->read();
    });
  }

  // Sends the front of the queue as one text message; the string stays in outbox_ until the
  // handler runs, so the buffer outlives the write.
  void write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      // The sent message is removed before the error check, keeping queued_bytes_
                      // equal to the bytes still queued.
                      self->queued_bytes_ -= self->outbox_.front().size();
                      self->outbox_.pop_front();
                      if (ec) {
                        self->close();
                        return;
                      }
                      if (!self->outbox_.empty()) self->write();
                    });
  }

  websocket::stream<Stream> ws_;
  State& state_;
  State::Upgrade upgrade_;
  asio::steady_timer timer_;
  std::shared_ptr<std::size_t> counter_;  // counts this connection while it lives
  beast::flat_buffer in_;
  std::deque<std::string> outbox_;
  // The sum of the sizes in outbox_, compared with kMaxQueuedBytes.
  std::size_t queued_bytes_ = 0;
  std::string device_id_;
  // Once set, send() does nothing and any read that completes ends the peer.
  bool closing_ = false;
};

// Serves HTTP/1.1 requests on one connection, one at a time: it reads a request, answers it, and
// reads again while keep-alive holds. On an upgrade it hands the stream over to a WebSocketPeer.
// It is used with TLS streams on the API port and plain TCP streams on the viewer port.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // `viewer` is given for the plain viewer port, with the loopback origins it accepts.
  HttpSession(Stream stream, State& state, std::shared_ptr<std::size_t> counter,
              const ViewerSite* viewer)
      : stream_(std::move(stream)), state_(state), counter_(std::move(counter)), viewer_(viewer) {}

  void start() {
    // A failed or late handshake just ends the session, and nothing is written back.
    if constexpr (kTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    } else {
      read();
    }
  }

 private:
  void read() {
    // A beast parser reads one message, so a fresh one with the limits is made for each request;
    // buffer_ keeps any bytes already read past the previous request.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    // This deadline covers the whole request read; on expiry the read ends with
    // beast::error::timeout.
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_read(ec);
                     });
  }

  void on_read(beast::error_code ec) {
    // A peer that closes, a timeout or a truncated TLS stream ends the session without a reply.
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::ssl::error::stream_truncated)
      return;
    if (ec == http::error::body_limit) return respond(error_reply(413, "request_too_large"), false);
    if (ec == http::error::header_limit)
      return respond(error_reply(431, "request_too_large"), false);
    // Other parse errors answer 400, and the connection then lingers and closes.
    if (ec) return respond(error_reply(400, "invalid_request"), false);
    auto request = parser_->release();
    const std::string_view target(request.target().data(), request.target().size());
    // On the viewer port, the Host and Origin check comes before everything else, upgrades
    // included.
    if (viewer_ != nullptr && !viewer_->allows(request))
      return respond(error_reply(403, "origin_not_allowed"), false);
    if (websocket::is_upgrade(request)) {
      auto upgrade = state_.classify_upgrade(target);
      // The viewer port accepts only controller sockets; host signaling works only on the TLS
      // port.
      if (upgrade.kind == State::SocketKind::none ||
          (viewer_ != nullptr && upgrade.kind != State::SocketKind::controller))
        return respond(error_reply(404, "not_found"), false);
      // The stream moves into the peer, so this session must not use stream_ afterwards; the
      // session ends when this handler returns.
      std::make_shared<WebSocketPeer<Stream>>(std::move(stream_), state_, std::move(upgrade),
                                              counter_)
          ->accept(std::move(request));
      return;
    }
    Reply reply;
    // On the viewer port only /v2/controller/ paths reach State, so only the controller routes are
    // reachable there; any other path is looked up as a viewer file.
    if (viewer_ != nullptr && !target.starts_with("/v2/controller/")) {
      reply = viewer_->file(request.method(), target);
    } else {
      const auto authorization = request[http::field::authorization];
      reply = state_.handle(request.method(), target,
                            std::string_view(authorization.data(), authorization.size()),
                            request.body());
    }
    respond(std::move(reply), request.keep_alive());
  }

  void respond(Reply reply, bool keep_alive) {
    // Every response is HTTP/1.1 (the 11) and carries no-store and nosniff headers.
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), 11);
    response->set(http::field::content_type, reply.content_type);
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    if (!reply.location.empty()) response->set(http::field::location, reply.location);
    response->keep_alive(keep_alive);
    response->body() = std::move(reply.body);
    // prepare_payload sets Content-Length from the body; for HEAD that is then replaced with the
    // GET body's length.
    response->prepare_payload();
    if (reply.head) response->content_length(reply.head_length);
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    // The shared response is captured in the handler so it lives until the write completes.
    http::async_write(
        stream_, *response,
        [self = this->shared_from_this(), response, keep_alive](beast::error_code ec, std::size_t) {
          // After a keep-alive response the next request is read; otherwise, or after a write
          // error, the connection lingers and then closes.
          if (!ec && keep_alive) return self->read();
          self->linger();
        });
  }

  // Ends the connection after its last response. A client may still be sending the rest of a
  // refused request (a body over the limit): closing now would reset the connection under it, and
  // a client that stops at a failed send never reads the refusal. So the sending side is shut
  // first and whatever arrives is read away, unread, until the client closes too or the linger
  // time is over.
  void linger() {
    beast::error_code ignored;
    auto& lowest = beast::get_lowest_layer(stream_);
    // Only the sending side of the TCP socket is shut, on the raw socket below any TLS layer.
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest.expires_after(kLingerTimeout);
    // buffer_ is emptied; discard() never commits into it, so it does not grow while the
    // connection lingers.
    buffer_.clear();
    discard();
  }

  void discard() {
    // Reads straight from the TCP layer and throws the bytes away; any error, end of stream and
    // the linger deadline included, closes the socket.
    beast::get_lowest_layer(stream_).async_read_some(
        buffer_.prepare(kDiscardBytes),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          if (!ec) return self->discard();
          beast::error_code ignored;
          beast::get_lowest_layer(self->stream_).socket().close(ignored);
        });
  }

  // The size of each discarding read.
  static constexpr std::size_t kDiscardBytes = 16384;

  Stream stream_;
  State& state_;
  std::shared_ptr<std::size_t> counter_;
  // Null on the TLS port; non-null switches on the viewer rules.
  const ViewerSite* viewer_;
  beast::flat_buffer buffer_;
  // Replaced with a fresh parser by each read().
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Owns the io_context, the TLS context, the State and the listeners. init() binds the listeners,
// and run() then serves on the calling thread until a signal or stop() ends it.
class ServerImpl final : public Server {
 public:
  // The acceptors and the signal set are built from ioc_, which is declared before them and so is
  // constructed first.
  ServerImpl(const Options& options)
      : state_(options), acceptor_(ioc_), viewer_acceptor_(ioc_), signals_(ioc_) {}

  bool init(const Options& options, const TlsIdentity& identity) {
    beast::error_code ec;
    SSL_CTX* native = tls_.native_handle();
    // TLS versions below 1.2 are refused.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return false;
    tls_.use_certificate_chain(asio::buffer(identity.cert_pem), ec);
    if (!ec) tls_.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem, ec);
    // A bind with port 0 lets the system pick a free port, which is read back into port_.
    if (ec || !bind(acceptor_, options.port, port_)) return false;
    if (options.viewer_port) {
      auto files = ViewerFiles::open(options.viewer_dir);
      // The viewer port is optional, but when one is asked for, a missing file set or a failed
      // bind makes init fail as a whole.
      if (!files || !bind(viewer_acceptor_, *options.viewer_port, viewer_port_)) return false;
      viewer_.emplace(std::move(*files), viewer_port_);
    }
    return true;
  }

  std::uint16_t port() const override { return port_; }
  std::uint16_t viewer_port() const override { return viewer_port_; }

  void run() override {
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    // SIGINT or SIGTERM stop the loop, which makes run() return.
    signals_.async_wait([this](beast::error_code ec, int) {
      if (!ec) ioc_.stop();
    });
    accept();
    if (viewer_) accept_viewer();
    // Blocks; all handlers, and so all State calls, run on this thread.
    ioc_.run();
  }

  void stop() override {
    // Posting lets stop() be called from another thread; ioc_.stop() then runs on the server's
    // thread.
    asio::post(ioc_, [this] { ioc_.stop(); });
  }

 private:
  static bool bind(tcp::acceptor& acceptor, std::uint16_t port, std::uint16_t& bound) {
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol(), ec);
    // reuse_address lets a restart bind a port that still has connections in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    bound = acceptor.local_endpoint(ec).port();
    return !ec;
  }

  // A connection to serve, or nullopt when the limit is reached. Relayed messages are small and
  // latency-bound: no Nagle delay on them.
  bool admit(tcp::socket& socket) {
    beast::error_code ignored;
    // An error setting the option is ignored. The server holds one copy of the counter itself, so
    // with 255 connections alive the use count is 256 and the new one is admitted; with 256 alive
    // it is 257, and the refused socket closes when it goes out of scope.
    socket.set_option(tcp::no_delay(true), ignored);
    // Each connection holds a copy of the counter; its use count is the number alive (both ports).
    return static_cast<std::size_t>(counter_.use_count()) <= kMaxConnections;
  }

  void accept() {
    // A refused or failed socket is dropped; accepting goes on after any error except
    // cancellation.
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (!ec && admit(socket))
        std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
            beast::ssl_stream<beast::tcp_stream>(std::move(socket), tls_), state_, counter_,
            nullptr)
            ->start();
      if (ec != asio::error::operation_aborted) accept();
    });
  }

  void accept_viewer() {
    viewer_acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // Works like accept(), but with plain TCP and with the viewer rules passed in.
      if (!ec && admit(socket))
        std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                         state_, counter_, &*viewer_)
            ->start();
      if (ec != asio::error::operation_aborted) accept_viewer();
    });
  }

  // A concurrency hint of 1 matches the loop running on one thread only.
  asio::io_context ioc_{1};
  ssl::context tls_{ssl::context::tls_server};
  State state_;
  tcp::acceptor acceptor_;
  tcp::acceptor viewer_acceptor_;
  asio::signal_set signals_;
  std::optional<ViewerSite> viewer_;
  // Never changed itself; only its use count matters.
  std::shared_ptr<std::size_t> counter_ = std::make_shared<std::size_t>(0);
  std::uint16_t port_ = 0;
  std::uint16_t viewer_port_ = 0;
};

}  // namespace

// Returns nullptr when the TLS setup or a bind fails; otherwise the server is bound but does not
// serve until run().
std::unique_ptr<Server> Server::listen(const Options& options, const TlsIdentity& identity) {
  auto server = std::make_unique<ServerImpl>(options);
  if (!server->init(options, identity)) return nullptr;
  return server;
}

}  // namespace zelvo::devserver
