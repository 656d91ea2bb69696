// The enrollment request, its reply and the actions, on a fresh simulated machine against the
// development server (or a scripted one that breaks the rules), with a service installation that
// records what it is asked to do.
#include "machine_enrollment/enrollment.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "machine_http/server_client.hpp"
#include "machine_identity/machine_identity.hpp"
#include "machine_store/peer_trust.hpp"
#include "machine_store/protected_file.hpp"
#include "machine_store/registration.hpp"
#include "machine_store/test_machine.hpp"
#include "print_queue/test_powershell.hpp"
#include "sas/policy.hpp"
#include "scripted_server.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::machine_enrollment {
namespace {

using devserver::DevServerProcess;
using devserver::ScriptedConnection;
using devserver::ScriptedServer;
using machine_http::kServerHost;
namespace fs = std::filesystem;

// A ticket of 28 characters, inside the 20 to 512 range that the field rules accept, so requests
// built with it pass those rules; the server never issued it, so an enroll that reaches the server
// with it is refused.
const std::string kTicket = "ticket-000000000000000000000";
const std::string kU1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kU2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The queue name and the URI carry the same two identifiers; the decoding cases show that
// appending one character to the name makes the field rules fail.
const std::string kQueue = "Zelvo-" + kU1 + "-" + kU2;
const std::string kQueueUri =
    "ipp://127.0.0.1:8631/zelvo/" + kU1 + "/" + kU2 + "/00112233445566778899aabbccddeeff";

// An error from the existence query counts as "not stored", the same as a file that is absent.
bool registration_stored() {
  auto exists = machine_store::protected_file_exists("registration.dpapi");
  return exists && *exists;
}
bool peer_trust_stored() {
  auto exists = machine_store::protected_file_exists("peer-trust.dpapi");
  return exists && *exists;
}

// Records every call with what the machine held at that moment; a call named in `failing`
// fails with its code.
class RecordingServices final : public ServiceInstallation {
 public:
  // A snapshot of one service call: its label, and whether the registration and peer trust files
  // existed when the call arrived. This lets tests check the order of service steps against the
  // store.
  struct Call {
    std::string what;
    bool registration = false;
    bool peer_trust = false;
  };
  std::vector<Call> calls;
  // Maps a call label, such as "configure disabled", to the error code that record returns for it;
  // an empty map makes every call succeed.
  std::map<std::string, std::string> failing;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.what);
    return out;
  }
  // Every call is pushed before the failure lookup, so a failing call still shows up in names().
  Status record(std::string what) {
    calls.push_back({what, registration_stored(), peer_trust_stored()});
    if (auto f = failing.find(what); f != failing.end()) return fail(Error(f->second));
    return {};
  }

  // Returned by configure_machine_host; its start() is recorded as "start", so "start" appears
  // only if the handler goes on to start the configured service. It holds a reference, so the
  // RecordingServices must outlive it.
  class Configured final : public ConfiguredService {
   public:
    explicit Configured(RecordingServices& owner) : owner_(owner) {}
    Status start() override { return owner_.record("start"); }

   private:
    RecordingServices& owner_;
  };
  Result<std::unique_ptr<ConfiguredService>> configure_machine_host(
      const service::InstalledApplication&, bool enable) override {
    // A configure failure is passed on before any Configured object is made, so no "start" can
    // follow it.
    if (auto r = record(enable ? "configure enabled" : "configure disabled"); !r)
      return fail(r.error());
    return std::make_unique<Configured>(*this);
  }
  Status install_and_start_machine_host(const service::InstalledApplication&) override {
    return record("install and start");
  }
  Status switch_desktop_host(std::uint32_t pid, const service::InstalledApplication&,
                             bool enable) override {
    // Actions sets requester_pid to this process, so this checks that the handler passes the
    // requester's pid through to the desktop-host switch.
    EXPECT_EQ(pid, static_cast<std::uint32_t>(::getpid()));
    return record(enable ? "desktop enabled" : "desktop disabled");
  }
};

// Builds the JSON by plain concatenation, with no escaping, so its arguments must not contain
// quotes or backslashes. All four members (action, deviceName, unattended, ticket) are always
// written; the decoding cases show a request without "ticket" fails to decode. `extra` is spliced
// in raw before the closing brace.
std::string request_json(std::string_view action, std::string_view extra = "",
                         std::string_view device = "", bool unattended = false,
                         std::string_view ticket = "") {
  std::string text = R"({"action":")" + std::string(action) + R"(","deviceName":")" +
                     std::string(device) + R"(","unattended":)" + (unattended ? "true" : "false") +
                     R"(,"ticket":")" + std::string(ticket) + "\"";
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

// The defaults make a request that passes the enroll field rules: a non-empty device name,
// unattended true, and a ticket of allowed length.
std::string enroll_json(std::string_view ticket = kTicket, std::string_view extra = "") {
  return request_json("enroll", extra, "Muhasebe-PC", true, ticket);
}

// If decoding fails, the test is marked failed and an empty Request is returned, so the caller can
// still go on to report what the handler does.
Request parsed(const std::string& text) {
  auto request = parse_enrollment_request(text);
  EXPECT_TRUE(request.has_value()) << text;
  return request ? std::move(*request) : Request{};
}

TEST(EnrollmentRequest, DecodingAndFieldRules) {
  const std::string printer =
      R"("printer":{"name":")" + kQueue + R"(","uri":")" + kQueueUri + "\"}";
  struct Case {
    std::string text;
    bool decodes;
    bool fields_pass;
  };
  // Each case gives two expected results: whether decoding succeeds, and whether the field rules
  // then pass. Decoding rejects wrong member types, duplicate keys, unknown members inside
  // "printer", and trailing text. It ignores unknown top-level members. The field rules allow
  // tickets of 20 to 512 bytes and device names of 1 to 80 bytes for enroll. Each action accepts
  // only its own optional members. Action names must match case exactly.
  const Case cases[] = {
      {enroll_json(), true, true},
      {enroll_json(kTicket, R"("legalAcceptance":null,"allowSecureAttention":true,"x":1)"), true,
       true},
      {enroll_json(std::string(20, 't')), true, true},
      {enroll_json(std::string(512, 't')), true, true},
      {enroll_json(std::string(19, 't')), true, false},
      {enroll_json(std::string(513, 't')), true, false},
      {request_json("enroll", "", "", true, kTicket), true, false},
      {request_json("enroll", "", std::string(80, 'd'), true, kTicket), true, true},
      {request_json("enroll", "", std::string(81, 'd'), true, kTicket), true, false},
      {request_json("enroll", "", "Muhasebe-PC", false, kTicket), true, false},
      {enroll_json(kTicket, R"("peerKeys":[])"), true, false},
      {enroll_json(kTicket, printer), true, false},
      {request_json("disable"), true, true},
      {request_json("disable", "", "Muhasebe-PC", true, kTicket), true, true},
      {request_json("disable", R"("peerKeys":[])"), true, false},
      {request_json("peer_trust"), true, true},
      {request_json("peer_trust", R"("peerKeys":["ab"])"), true, true},
      {request_json("peer_trust", R"("peerKeys":[1])"), false, false},
      {request_json("peer_trust", R"("peerKeys":null)"), true, true},
      {request_json("peer_trust", R"("allowSecureAttention":true)"), true, false},
      {request_json("peer_trust", "", "d"), true, false},
      {request_json("peer_trust", "", "", false, "t"), true, false},
      {request_json("peer_trust", "", "", true), true, false},
      {request_json("printer_install", printer), true, true},
      {request_json("printer_install"), true, false},
      {request_json("printer_install", printer + R"(,"peerKeys":[])"), true, false},
      {request_json("printer_install",
                    R"("printer":{"name":")" + kQueue + "_" + R"(","uri":")" + kQueueUri + "\"}"),
       true, false},
      {request_json("printer_install", R"("printer":{"name":"a","uri":"b","extra":"c"})"), false,
       false},
      {request_json("printer_install", R"("printer":{"name":"a"})"), false, false},
      {request_json("machine_restart"), true, true},
      {request_json("machine_restart", R"("allowSecureAttention":true)"), true, false},
      {request_json("desktop_enable", R"("allowSecureAttention":true)"), true, true},
      {request_json("desktop_enable", printer), true, false},
      {request_json("desktop_disable", R"("allowSecureAttention":true)"), true, true},
      {request_json("desktop_disable", "", "d"), true, false},
      {request_json("Enroll", "", "Muhasebe-PC", true, kTicket), true, false},
      {R"({"action":"disable","deviceName":"","unattended":false})", false, false},
      {R"({"action":"disable","deviceName":"","unattended":0,"ticket":""})", false, false},
      {R"({"action":"disable","action":"disable","deviceName":"","unattended":false,"ticket":""})",
       false, false},
      {enroll_json(kTicket, R"("allowSecureAttention":"yes")"), false, false},
      {enroll_json(kTicket, R"("legalAcceptance":{})"), false, false},
      {"[]", false, false},
      {"{", false, false},
      {enroll_json() + " x", false, false},
  };
  for (const auto& c : cases) {
    auto request = parse_enrollment_request(c.text);
    // ASSERT, not EXPECT, because a case that decodes unexpectedly cannot be checked meaningfully
    // against the field rules.
    ASSERT_EQ(request.has_value(), c.decodes) << c.text;
    if (!request) {
      EXPECT_EQ(request.error(), code::machine_enrollment_protocol_invalid);
      continue;
    }
    // Only reached for text that decoded; field rules run on the decoded request, separately from
    // decoding.
    auto checked = check_request_fields(*request);
    EXPECT_EQ(checked.has_value(), c.fields_pass) << c.text;
  }
}

TEST(EnrollmentReply, MembersInOrderAndSizeLimit) {
  Reply reply;
  // The summary's first member is written as publicKey and the list as controllers; the queue
  // identity's three members become name, port and driver.
  reply.peer_trust = peer::PeerTrustSummary{std::string(64, 'a'), {std::string(64, 'b')}};
  reply.printer = print_queue::QueueIdentity{"q", "p", "d"};
  reply.enrolled = true;
  reply.service_name = "ZelvoMachineHost";
  reply.identity_name = "ayse";
  reply.owner_name = "Ayşe";
  // The optional peerTrust and printer members come first and only when set. Then enrolled,
  // serviceName, identityName, ownerName and error follow in a fixed order, with error null on
  // success.
  EXPECT_EQ(
      enrollment_reply_json(reply),
      R"({"peerTrust":{"publicKey":")" + std::string(64, 'a') + R"(","controllers":[")" +
          std::string(64, 'b') +
          R"("]},"printer":{"name":"q","port":"p","driver":"d"},"enrolled":true,)"
          R"("serviceName":"ZelvoMachineHost","identityName":"ayse","ownerName":"Ayşe","error":null})");
  // A failure reply carries the error code, enrolled false, empty names, and the same service name
  // as a success.
  EXPECT_EQ(enrollment_reply_json(failure_reply(Error("machine_service_start_failed"))),
            R"({"enrolled":false,"serviceName":"ZelvoMachineHost","identityName":"",)"
            R"("ownerName":"","error":"machine_service_start_failed"})");
}

// The pipe between a desktop application (this test) and the enrollment process's end.
class EnrollmentPipe : public ::testing::Test {
 protected:
  // A fresh v4 UUID gives each test its own pipe name, so concurrent runs do not collide. server_
  // plays the desktop application and client_ is the enrollment process's end. The 16384-byte
  // buffers are twice the 8192-byte limit, so an oversized message arrives whole and is refused by
  // its size rather than cut short.
  void SetUp() override {
    name_ = std::string(platform::kPipePrefix) + "zelvo-machine-enroll-" +
            Uuid::generate_v4().to_string();
    auto descriptor = platform::parse_sddl("D:(A;;GA;;;SY)");
    ASSERT_TRUE(descriptor.has_value());
    auto server = platform::create_named_pipe(name_, *descriptor, 16384, 16384);
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    auto client = platform::open_named_pipe(name_, 16384);
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
    // The client opened first, so connecting the server end completes at once instead of waiting.
    ASSERT_EQ(platform::connect_named_pipe(server_), platform::PipeConnect::connected);
  }
  machine_store::testing::TestMachine machine_;
  std::string name_;
  platform::PipeHandle server_;
  platform::PipeHandle client_;
};

TEST_F(EnrollmentPipe, ReadsOneRequestOfAtMost8192Bytes) {
  // With nothing written, the read succeeds with an empty optional rather than failing; the
  // helper's polling loop relies on this to keep waiting until its deadline.
  auto none = read_enrollment_request(client_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Padded with an unknown member to exactly the limit, and one byte more.
  const auto padded = [](std::size_t size) {
    std::string text = enroll_json(kTicket, R"("pad":"")");
    // The text ends with "pad":""} so inserting at size − 2 puts the filler inside the pad string.
    // The count size − text.size() brings the whole message to exactly `size` bytes, for example
    // 8192.
    text.insert(text.size() - 2, size - text.size(), 'p');
    return text;
  };
  ASSERT_EQ(platform::write_pipe_message(server_, padded(8192)), 8192u);
  auto read = read_enrollment_request(client_);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->ticket.view(), kTicket);

  // One case is a message one byte over the limit; the other is JSON cut off mid-object. Both are
  // refused with the protocol code instead of being returned as an empty read.
  for (const std::string& bad : {padded(8193), std::string("{\"action\":")}) {
    ASSERT_EQ(platform::write_pipe_message(server_, bad), bad.size());
    auto refused = read_enrollment_request(client_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), code::machine_enrollment_protocol_invalid);
  }

  ASSERT_TRUE(write_enrollment_reply(client_, failure_reply(Error("x"))));
  Reply big;
  big.identity_name = std::string(8192, 'i');
  // 8192 bytes of identity name plus the JSON framing exceed the reply limit, so the write is
  // refused.
  EXPECT_FALSE(write_enrollment_reply(client_, big));
  char buffer[16384];
  const auto got = platform::read_pipe_message(server_, buffer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string_view(buffer, *got), enrollment_reply_json(failure_reply(Error("x"))));
  EXPECT_EQ(platform::peek_named_pipe(server_), 0u);  // the oversized reply wrote nothing
}

// A simulated machine with the recording services and a legal catalog of the test's choice.
class Actions : public ::testing::Test {
 protected:
  // The pid is this process so that RecordingServices' pid check holds. The installed paths need
  // not exist, because the tests call the handler directly and the caller-image check is never
  // made.
  Actions() : catalog_(legal::embedded_catalog_json()) {
    context_.requester_pid = static_cast<std::uint32_t>(::getpid());
    context_.installed = {"/nowhere/zelvo-desktop.exe", "/nowhere/ZelvoServis.exe"};
  }
  // The dependencies refer to the fixture's members, so recorded calls and clock state stay
  // visible to the test after each handle.
  EnrollmentDependencies deps() { return {services_, catalog_, clock_}; }
  Result<Reply> handle(const std::string& text) {
    return handle_enrollment_request(parsed(text), context_, deps());
  }
  // The dev server writes its CA certificate under the machine root. The network file then points
  // kServerHost at the server's port with that CA. Without this call no network file exists, and
  // the disable test relies on that.
  void start_devserver() {
    devserver_ = std::make_unique<DevServerProcess>(ZELVO_BINARY_DIR "/tools/devserver/devserver",
                                                    machine_.root() / "devserver-ca.pem");
    ASSERT_NE(devserver_->port(), 0);
    std::ifstream in(machine_.root() / "devserver-ca.pem");
    devserver::write_network_file(
        machine_.root(), kServerHost, devserver_->port(),
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  // Opens a session through the machine's network file and sends the body as JSON, adding a bearer
  // only when one is given; the controller calls here send none.
  Result<json::Value> call(std::string_view method, std::string_view path, json::Value body,
                           std::optional<std::string_view> bearer = std::nullopt) {
    auto session = machine_http::open_server_session();
    if (!session) return fail(session.error());
    return machine_http::send_json_request(*session->connection, method, path, bearer, &body);
  }
  // Asks the server for a ticket for a test identity. On failure it returns an empty string, which
  // then fails the ticket-length rule instead of reaching the server.
  std::string new_ticket() {
    auto ticket = call("POST", "/v2/controller/enrollment-tickets",
                       json::Object{{"identityName", "ayse"}, {"ownerName", "Ayşe"}});
    EXPECT_TRUE(ticket.has_value());
    return ticket ? std::string(ticket->at("ticket").as_string()) : std::string();
  }
  // Expects exactly one host at the server, since each test starts with its own dev server.
  json::Object host_at_server() {
    auto hosts = call("GET", "/v2/controller/hosts", json::Value());
    EXPECT_TRUE(hosts.has_value());
    const auto& list = hosts->at("hosts").as_array();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? json::Object() : list[0].as_object();
  }

  machine_store::testing::TestMachine machine_;
  RecordingServices services_;
  legal::Catalog catalog_;
  TestClock clock_;
  EnrollmentContext context_;
  std::unique_ptr<DevServerProcess> devserver_;
};

TEST_F(Actions, EnrollRunsItsStepsInOrderThenRestartsAndWithdraws) {
  start_devserver();
  auto enrolled = handle(enroll_json(new_ticket(), R"("allowSecureAttention":true)"));
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().code();
  EXPECT_EQ(enrollment_reply_json(*enrolled),
            R"({"enrolled":true,"serviceName":"ZelvoMachineHost","identityName":"ayse",)"
            R"("ownerName":"Ayşe","error":null})");
  // The service was configured once the peer trust record existed and before the registration;
  // it was started once the registration was stored.
  ASSERT_EQ(services_.names(), (std::vector<std::string>{"configure enabled", "start"}));
  EXPECT_TRUE(services_.calls[0].peer_trust);
  EXPECT_FALSE(services_.calls[0].registration);
  EXPECT_TRUE(services_.calls[1].registration);
  auto stored = machine_store::load_registration();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->device_name, "Muhasebe-PC");
  EXPECT_EQ(stored->identity_name, "ayse");
  const auto policy = sas::read_secure_attention_policy();
  ASSERT_TRUE(policy.has_value() && policy->has_value());
  EXPECT_TRUE(sas::check_secure_attention_policy());
  EXPECT_EQ(host_at_server().at("deviceName").as_string(), "Muhasebe-PC");

  // A used ticket is refused by the server, whose code passes through; the record stays.
  services_.calls.clear();
  // The configure step runs before the server is asked, so it is still recorded, but no start
  // follows. The first enrollment's registration is left in place.
  auto again = handle(enroll_json(std::string(kTicket)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "machine_enrollment_failed");
  EXPECT_EQ(services_.names(), std::vector<std::string>{"configure enabled"});
  EXPECT_TRUE(registration_stored());

  // Restart: the stored names, the service installed and started.
  services_.calls.clear();
  // Restart needs no server call; it reads the stored registration for the reply's names and asks
  // for the service to be installed and started.
  auto restarted = handle(request_json("machine_restart"));
  ASSERT_TRUE(restarted.has_value()) << restarted.error().code();
  EXPECT_TRUE(restarted->enrolled);
  EXPECT_EQ(restarted->owner_name, "Ayşe");
  EXPECT_EQ(services_.names(), std::vector<std::string>{"install and start"});

  // Disable: the service first, consent withdrawn and logged out at the server, record removed.
  services_.calls.clear();
  // The service is configured disabled while the registration still exists (checked below). Then
  // the registration file is removed and the peer trust file kept.
  auto disabled = handle(request_json("disable"));
  ASSERT_TRUE(disabled.has_value()) << disabled.error().code();
  EXPECT_EQ(enrollment_reply_json(*disabled),
            R"({"enrolled":false,"serviceName":"ZelvoMachineHost","identityName":"",)"
            R"("ownerName":"","error":null})");
  ASSERT_EQ(services_.names(), std::vector<std::string>{"configure disabled"});
  EXPECT_TRUE(services_.calls[0].registration);
  EXPECT_FALSE(registration_stored());
  EXPECT_TRUE(peer_trust_stored());
  const auto host = host_at_server();
  EXPECT_EQ(host.at("consent"), false);
  EXPECT_EQ(host.at("loggedIn"), false);

  // Restart without a registration passes the store's code and touches no service.
  services_.calls.clear();
  // With the registration gone, the store's error is returned before any service call.
  auto orphan = handle(request_json("machine_restart"));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error(), code::machine_storage_protection_required);
  EXPECT_TRUE(services_.calls.empty());
}

TEST_F(Actions, EnrollFailuresKeepWhatWasDoneAndStoreNoRegistration) {
  struct Case {
    const char* what;
    std::string challenge;
    std::string answer;  // empty: the enroll call is not expected
    std::string code;
  };
  // Challenge, login and answer are the scripted server's valid pieces; each case breaks one rule,
  // or replaces the answer with a refusal.
  const std::string challenge =
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","text":"zelvo:v2:device:0123456789"})";
  const std::string login = R"({"accessMode":"machine","consent":true})";
  const auto answer = [](std::string l, std::string extra = R"(,"ownerName":"o")") {
    return R"({"login":)" + l + R"(,"refreshToken":"rotated-token-000000000","identityName":"i")" +
           extra + "}";
  };
  const Case cases[] = {
      {"challenge id a number", R"({"id":5,"text":"zelvo:v2:device:0123456789"})", "",
       "machine_enrollment_protocol_invalid"},
      {"challenge without text", R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})", "",
       "machine_enrollment_protocol_invalid"},
      {"consent false", challenge, answer(R"({"accessMode":"machine","consent":false})"),
       "machine_enrollment_protocol_invalid"},
      {"user access", challenge, answer(R"({"accessMode":"user","consent":true})"),
       "machine_enrollment_protocol_invalid"},
      {"no owner name", challenge, answer(login, ""), "machine_enrollment_protocol_invalid"},
      {"server refusal", challenge, R"({"error":"machine_enrollment_failed"})",
       "machine_enrollment_failed"},
      {"token the record cannot hold", challenge,
       R"({"login":)" + login + R"(,"refreshToken":"short","identityName":"i","ownerName":"o"})",
       "machine_storage_protection_required"},
  };
  // Atomic because the scripted server's callback reads the current case on its own connection
  // thread while the test loop advances it.
  std::atomic<std::size_t> index = 0;
  std::string enroll_body;
  // A request to the challenge path gets the case's challenge. Any other request is taken as the
  // enroll call: its body is kept for inspection, and it gets a 403 when the answer is an error
  // object, otherwise a 200.
  auto server = ScriptedServer::start(kServerHost, [&](ScriptedConnection& c) {
    auto request = c.read_request();
    if (!request) return;
    const Case& current = cases[index.load()];
    if (request->target == "/v2/devices/challenge") {
      c.respond(200, current.challenge);
    } else {
      enroll_body = request->body;
      c.respond(current.answer.starts_with(R"({"error")") ? 403 : 200, current.answer);
    }
  });
  ASSERT_NE(server, nullptr);
  devserver::write_network_file(machine_.root(), kServerHost, server->port(),
                                server->identity().ca_pem);
  // The loop advances the shared index itself, so the callback always answers with the case being
  // run.
  for (; index < std::size(cases); ++index) {
    const Case& c = cases[index.load()];
    services_.calls.clear();
    enroll_body.clear();
    auto result = handle(enroll_json());
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().code(), c.code) << c.what;
    EXPECT_FALSE(registration_stored()) << c.what;
    // The service stays configured; it is never started.
    EXPECT_EQ(services_.names(), std::vector<std::string>{"configure enabled"}) << c.what;
    // Cases with an empty answer fail at the challenge, so no enroll body was sent to inspect.
    if (!c.answer.empty()) {
      // The proof carries the requested device name byte for byte.
      auto body = json::parse_strict(enroll_body);
      ASSERT_TRUE(body.has_value()) << c.what;
      EXPECT_EQ(body->at("proof").at("deviceName"), "Muhasebe-PC");
      EXPECT_EQ(body->at("ticket").as_string(), kTicket);
    }
  }
}

TEST_F(Actions, RefusalsBeforeAnythingIsCreated) {
  // A catalog whose four documents are published requires acceptance.
  std::string published(legal::embedded_catalog_json());
  // Replaces every draft status with published. The 17 is the length of "status": "draft" with its
  // quotes, colon and space (8 + 1 + 1 + 7).
  for (std::size_t at; (at = published.find(R"("status": "draft")")) != std::string::npos;)
    published.replace(at, 17, R"("status": "published")");
  const legal::Catalog requiring(published);
  ASSERT_TRUE(requiring.acceptance_required());
  struct Case {
    std::string text;
    std::string code;
  };
  // The expected codes show that, with this catalog, enroll, peer_trust and an unknown action are
  // refused for missing acceptance before their fields are judged. Disable and desktop_disable,
  // which need no acceptance, reach their field rules and fail those instead.
  const Case cases[] = {
      {enroll_json(), "legal_acceptance_required"},
      {request_json("peer_trust"), "legal_acceptance_required"},
      {request_json("frobnicate"), "legal_acceptance_required"},
      {request_json("desktop_disable", "", "x"), "machine_enrollment_protocol_invalid"},
      {request_json("disable", R"("printer":{"name":"a","uri":"b"})"),
       "machine_enrollment_protocol_invalid"},
  };
  for (const auto& c : cases) {
    auto result =
        handle_enrollment_request(parsed(c.text), context_, {services_, requiring, clock_});
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().code(), c.code) << c.text;
  }
  // The field rules are checked before anything is created, with the shipped catalog too.
  for (const std::string& text : {request_json("enroll", "", "Muhasebe-PC", false, kTicket),
                                  enroll_json("short"), enroll_json(kTicket, R"("peerKeys":[])")}) {
    auto result = handle(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), code::machine_enrollment_protocol_invalid);
  }
  EXPECT_TRUE(services_.calls.empty());
  // Refused requests leave no data directory and no key directory behind.
  EXPECT_FALSE(fs::exists(machine_.data_directory()));
  EXPECT_FALSE(fs::exists(machine_.root() / "system" / "keys"));

  // "disable" needs no acceptance, and with no network nor registration it still succeeds.
  auto disabled = handle_enrollment_request(parsed(request_json("disable")), context_,
                                            {services_, requiring, clock_});
  ASSERT_TRUE(disabled.has_value()) << disabled.error().code();
  EXPECT_EQ(services_.names(), std::vector<std::string>{"configure disabled"});
}

TEST_F(Actions, DisableWithoutNetworkAndWhenTheServiceCannotBeDisabled) {
  machine_store::Registration r;
  // A refresh token, device name and unattended flag are stored directly, with the machine
  // identity key created alongside, so disable has a registration to withdraw without any server
  // involved.
  r.refresh_token = SecretString(std::string(kTicket));
  r.device_name = "Muhasebe-PC";
  r.unattended = true;
  ASSERT_TRUE(machine_store::store_registration(r));
  ASSERT_TRUE(
      machine_identity::open_machine_identity(machine_identity::KeyCreation::create_if_missing));

  // The service step comes first, so when it fails, the error code is returned and the
  // registration is still stored.
  services_.failing["configure disabled"] = "machine_service_stop_failed";
  auto refused = handle(request_json("disable"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), code::machine_service_stop_failed);
  EXPECT_TRUE(registration_stored());

  // No system/network: no server is reachable, and the withdrawal succeeds all the same.
  services_.failing.clear();
  // No network file was written in this test, so the server cannot be reached, yet disable still
  // removes the registration.
  auto disabled = handle(request_json("disable"));
  ASSERT_TRUE(disabled.has_value()) << disabled.error().code();
  EXPECT_FALSE(registration_stored());
}

TEST_F(Actions, PeerTrustPrinterAndDesktopHost) {
  // The first peer_trust creates the machine key, reported as 64 characters, with no controllers.
  // It is not an enrollment, though it carries the same service name.
  auto first = handle(request_json("peer_trust"));
  ASSERT_TRUE(first.has_value()) << first.error().code();
  ASSERT_TRUE(first->peer_trust.has_value());
  EXPECT_EQ(first->peer_trust->public_key.size(), 64u);
  EXPECT_TRUE(first->peer_trust->controllers.empty());
  EXPECT_FALSE(first->enrolled);
  EXPECT_EQ(first->service_name, "ZelvoMachineHost");

  const std::string key(64, 'a');
  std::string upper_key(64, 'A');
  // Three keys are sent: 64 uppercase A, 64 lowercase a, and a key with a leading 0. The result
  // holds two entries, sorted: the 0-key first, then the lowercase key. This shows keys compared
  // case-insensitively are collapsed into one lowercase entry. The machine's own key is unchanged.
  auto replaced = handle(request_json("peer_trust", R"("peerKeys":[")" + upper_key + R"(",")" +
                                                        key + R"(","0)" + key.substr(1) + "\"]"));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().code();
  EXPECT_EQ(replaced->peer_trust->public_key, first->peer_trust->public_key);
  EXPECT_EQ(replaced->peer_trust->controllers,
            (std::vector<std::string>{"0" + key.substr(1), key}));
  // A three-character key fails with the storage code, and the two controllers already stored are
  // kept.
  auto bad = handle(request_json("peer_trust", R"("peerKeys":["abc"])"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), code::machine_storage_protection_required);
  EXPECT_EQ(machine_store::load_peer_trust()->controllers.size(), 2u);

  // The queue is owned by the requesting user (this test runs as LocalSystem).
  print_queue::testing::install_powershell(machine_.root(), ZELVO_POWERSHELL_STANDIN);
  const std::string printer =
      R"("printer":{"name":")" + kQueue + R"(","uri":")" + kQueueUri + "\"}";
  // This call passes real_clock() in place of the fixture's TestClock.
  auto queue = handle_enrollment_request(parsed(request_json("printer_install", printer)), context_,
                                         {services_, catalog_, real_clock()});
  ASSERT_TRUE(queue.has_value()) << queue.error().code();
  // The first 40 characters are the 20-character prefix {"printer":{"name":" followed by the first
  // 20 characters of the queue name.
  EXPECT_EQ(enrollment_reply_json(*queue).substr(0, 40),
            R"({"printer":{"name":")" + kQueue.substr(0, 20));
  // A printer reply names no service.
  EXPECT_EQ(queue->service_name, "");
  const auto stored = print_queue::testing::stored_queue(machine_.root(), kQueue);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(std::string(stored->at("permissionSddl").as_string()).find(";;;S-1-5-18)"),
            std::string::npos);
  // Installing the same queue again fails with a code from the print_queue_lookup_ family.
  auto again = handle_enrollment_request(parsed(request_json("printer_install", printer)), context_,
                                         {services_, catalog_, real_clock()});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().code().starts_with("print_queue_lookup_"));

  // The desktop-host service, with the policy set only when asked for.
  auto enabled = handle(request_json("desktop_enable"));
  ASSERT_TRUE(enabled.has_value()) << enabled.error().code();
  EXPECT_EQ(enabled->service_name, "ZelvoDesktopHost");
  EXPECT_TRUE(enabled->enrolled);
  EXPECT_FALSE(sas::read_secure_attention_policy()->has_value());
  ASSERT_TRUE(handle(request_json("desktop_enable", R"("allowSecureAttention":true)")));
  EXPECT_TRUE(sas::check_secure_attention_policy());
  auto disabled = handle(request_json("desktop_disable"));
  ASSERT_TRUE(disabled.has_value()) << disabled.error().code();
  EXPECT_FALSE(disabled->enrolled);
  // Each desktop action goes through switch_desktop_host, so the two enables and the disable are
  // recorded in order.
  EXPECT_EQ(services_.names(),
            (std::vector<std::string>{"desktop enabled", "desktop enabled", "desktop disabled"}));
}

}  // namespace
}  // namespace zelvo::machine_enrollment
