// The WinHTTP client against the development server on loopback: requests and their answers, a
// refused status with its code, a server whose CA the machine does not trust, and the signaling
// WebSocket from enrollment to "authenticated". The server runs natively beside Wine
// (with_devserver.sh); its CA is installed in the machine's "Root" store for the run and removed
// at the end.
#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"

namespace zelvo::platform {
namespace {

constexpr std::string_view kHost = "localhost";

std::optional<std::uint16_t> port_from_env(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  const long value = std::strtol(text, nullptr, 10);
  if (value <= 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The CA certificate in the local machine's trusted roots while the tests run.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& pem) {
    std::vector<BYTE> der(pem.size());
    DWORD size = static_cast<DWORD>(der.size());
    if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
      return;
    store_ =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store_ == nullptr) return;
    if (::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size,
                                           CERT_STORE_ADD_REPLACE_EXISTING, &added_) &&
        // Written through now, so that the chain engine of this process reads it.
        ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr))
      installed_ = true;
  }
  ~TrustedRoot() {
    if (added_ != nullptr) {
      ::CertDeleteCertificateFromStore(added_);  // frees the context too
      ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    if (store_ != nullptr) ::CertCloseStore(store_, 0);
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  bool installed() const { return installed_; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
  bool installed_ = false;
};

struct Answer {
  std::uint32_t status = 0;
  std::string body;
};

// The member `key` of a flat JSON answer whose string values hold no escapes.
std::string member(const std::string& json, std::string_view key) {
  std::string marker = "\"";
  marker.append(key).append("\":\"");
  const auto start = json.find(marker);
  if (start == std::string::npos) return "";
  const auto from = start + marker.size();
  return json.substr(from, json.find('"', from) - from);
}

HttpSession open_session() {
  auto session = http_open("ZelvoWin32Test/1", kWinHttpAccessTypeAutomaticProxy);
  if (!session || !http_set_timeouts(*session, 10'000, 10'000, 10'000, 10'000) ||
      !http_set_session_option(*session, kWinHttpOptionSecureProtocols,
                               kWinHttpFlagSecureProtocolTls12))
    return nullptr;
  return session;
}

// One request: the status and the whole body, read in small pieces; nullopt if a call failed.
std::optional<Answer> call(HttpConnectState& connect, std::string_view method,
                           std::string_view path, std::string_view body,
                           std::string_view bearer = {}) {
  auto request = http_open_request(connect, method, path, kWinHttpFlagSecure);
  // The settings the service gives every request.
  if (!request ||
      !http_set_request_option(*request, kWinHttpOptionRedirectPolicy,
                               kWinHttpRedirectPolicyNever) ||
      !http_set_request_option(*request, kWinHttpOptionDisableFeature,
                               kWinHttpDisableCookiesRedirectsAuthentication))
    return std::nullopt;
  std::string block = "Content-Type: application/json\r\n";
  if (!bearer.empty()) block += "Authorization: Bearer " + std::string(bearer) + "\r\n";
  const std::u16string headers(block.begin(), block.end());
  if (!http_send_request(*request, headers, as_bytes(body)) || !http_receive_response(*request))
    return std::nullopt;
  Answer answer;
  const auto status = http_query_status_code(*request);
  if (!status) return std::nullopt;
  answer.status = *status;
  std::array<std::uint8_t, 7> piece{};
  for (;;) {
    const auto read = http_read_data(*request, piece);
    if (!read) return std::nullopt;
    if (*read == 0) break;
    answer.body.append(reinterpret_cast<const char*>(piece.data()), *read);
  }
  return answer;
}

class DevServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* ca = std::getenv("ZELVO_TEST_DEVSERVER_CA");
    port_ = port_from_env("ZELVO_TEST_DEVSERVER_PORT");
    untrusted_port_ = port_from_env("ZELVO_TEST_UNTRUSTED_PORT");
    if (ca == nullptr || !port_ || !untrusted_port_) return;
    // A path from the Linux side is reached through Wine's drive for the root folder.
    const std::string path = ca[0] == '/' ? "Z:" + std::string(ca) : std::string(ca);
    std::ifstream in(path, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    root_ = new TrustedRoot(pem);
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    if (root_ == nullptr)
      GTEST_SKIP() << "needs the development server, whose port and CA with_devserver.sh passes";
    ASSERT_TRUE(root_->installed());
    session_ = open_session();
    ASSERT_TRUE(session_);
    connect_ = http_connect(*session_, kHost, *port_);
    ASSERT_TRUE(connect_);
  }

  // The signaling request upgraded to a WebSocket; empty if a step failed.
  WebSocket upgrade() {
    auto request = http_open_request(*connect_, "GET", "/v2/signaling", kWinHttpFlagSecure);
    if (!request ||
        !http_set_request_option(*request, kWinHttpOptionUpgradeToWebSocket, std::nullopt) ||
        !http_send_request(*request, u"", {}) || !http_receive_response(*request) ||
        http_query_status_code(*request) != 101u)
      return nullptr;
    return http_websocket_complete_upgrade(*request);
  }

  static inline std::optional<std::uint16_t> port_;
  static inline std::optional<std::uint16_t> untrusted_port_;
  static inline TrustedRoot* root_ = nullptr;
  HttpSession session_;
  HttpConnect connect_;
};

TEST_F(DevServer, AnswersAndRefusalsWithTheirCodes) {
  struct Case {
    std::string_view method, path, body, bearer;
    std::uint32_t status;
    std::string_view member, starts_with;
  };
  const Case cases[] = {
      {"POST", "/v2/devices/challenge", "{}", "", 200, "text", "zelvo:v2:device:"},
      {"POST", "/v2/hosts/enroll",
       R"({"proof":{"challengeId":"x","deviceName":"d","publicKey":"AA","signature":"AA"},)"
       R"("ticket":"unknown"})",
       "", 403, "error", "machine_enrollment_failed"},
      {"POST", "/v2/signaling-ticket", "{}", "not-a-token", 401, "error", "authentication_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = call(*connect_, c.method, c.path, c.body, c.bearer);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(member(answer->body, c.member).starts_with(c.starts_with)) << answer->body;
  }
}

TEST_F(DevServer, ServerWithAnUntrustedCaIsRefused) {
  auto connect = http_connect(*session_, kHost, *untrusted_port_);
  ASSERT_TRUE(connect);
  EXPECT_FALSE(call(*connect, "POST", "/v2/devices/challenge", "{}").has_value());
  // The trusted server still answers on the same session.
  const auto answer = call(*connect_, "POST", "/v2/devices/challenge", "{}");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200u);
}

// A P-256 device key (CNG, ephemeral) that signs challenges as the machine identity does.
class DeviceKey {
 public:
  DeviceKey() {
    BCRYPT_ALG_HANDLE sha256 = nullptr;
    if (::BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return;
    sha256_.reset(sha256);
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0) return;
    alg_.reset(alg);
    BCRYPT_KEY_HANDLE key = nullptr;
    if (::BCryptGenerateKeyPair(alg, &key, 256, 0) != 0) return;
    key_.reset(key);
    if (::BCryptFinalizeKeyPair(key, 0) != 0) return;
    std::array<UCHAR, sizeof(BCRYPT_ECCKEY_BLOB) + 64> blob{};
    ULONG size = 0;
    if (::BCryptExportKey(key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(),
                          static_cast<ULONG>(blob.size()), &size, 0) != 0 ||
        size != blob.size())
      return;
    // SubjectPublicKeyInfo of an id-ecPublicKey on prime256v1, then the uncompressed point.
    std::vector<BYTE> spki = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                              0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                              0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
    spki.insert(spki.end(), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB), blob.end());
    public_key_ = base64(spki);
  }
  bool usable() const { return !public_key_.empty(); }
  const std::string& public_key() const { return public_key_; }

  // Base64 of the 64-byte r‖s signature over SHA-256 of `text`.
  std::string sign(std::string_view text) const {
    std::array<UCHAR, 32> digest{};
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (::BCryptCreateHash(sha256_.get(), &hash, nullptr, 0, nullptr, 0, 0) != 0) return "";
    const std::unique_ptr<void, DestroyHash> owned(hash);
    if (::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())),
                         static_cast<ULONG>(text.size()), 0) != 0 ||
        ::BCryptFinishHash(hash, digest.data(), 32, 0) != 0)
      return "";
    std::vector<BYTE> signature(64);
    ULONG size = 0;
    if (::BCryptSignHash(key_.get(), nullptr, digest.data(), 32, signature.data(), 64, &size, 0) !=
            0 ||
        size != 64)
      return "";
    return base64(signature);
  }

 private:
  static std::string base64(const std::vector<BYTE>& bytes) {
    DWORD size = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    ::CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), flags, nullptr, &size);
    std::string text(size, '\0');
    if (!::CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), flags, text.data(),
                                &size))
      return "";
    text.resize(size);
    return text;
  }
  struct CloseAlgorithm {
    void operator()(void* h) const { ::BCryptCloseAlgorithmProvider(h, 0); }
  };
  struct DestroyKey {
    void operator()(void* h) const { ::BCryptDestroyKey(h); }
  };
  struct DestroyHash {
    void operator()(void* h) const { ::BCryptDestroyHash(h); }
  };
  std::unique_ptr<void, CloseAlgorithm> sha256_;
  std::unique_ptr<void, CloseAlgorithm> alg_;
  std::unique_ptr<void, DestroyKey> key_;
  std::string public_key_;
};

TEST_F(DevServer, SignalingSocketAuthenticates) {
  DeviceKey device;
  ASSERT_TRUE(device.usable());
  const auto proof = [&](HttpConnectState& connect) {
    const auto challenge = call(connect, "POST", "/v2/devices/challenge", "{}");
    if (!challenge) return std::string();
    return R"({"challengeId":")" + member(challenge->body, "id") +
           R"(","deviceName":"win32-test","publicKey":")" + device.public_key() +
           R"(","signature":")" + device.sign(member(challenge->body, "text")) + R"("})";
  };
  // Enrolled with a controller's ticket, then refreshed for an access token and a signaling ticket.
  const auto enrollment = call(*connect_, "POST", "/v2/controller/enrollment-tickets",
                               R"({"identityName":"win32-test","ownerName":"Ann"})");
  ASSERT_TRUE(enrollment.has_value());
  const auto enrolled = call(*connect_, "POST", "/v2/hosts/enroll",
                             R"({"proof":)" + proof(*connect_) + R"(,"ticket":")" +
                                 member(enrollment->body, "ticket") + R"("})");
  ASSERT_TRUE(enrolled.has_value());
  ASSERT_EQ(enrolled->status, 200u) << enrolled->body;
  const auto refreshed = call(*connect_, "POST", "/v2/hosts/refresh",
                              R"({"proof":)" + proof(*connect_) + R"(,"refreshToken":")" +
                                  member(enrolled->body, "refreshToken") + R"("})");
  ASSERT_TRUE(refreshed.has_value());
  ASSERT_EQ(refreshed->status, 200u) << refreshed->body;
  const auto ticket =
      call(*connect_, "POST", "/v2/signaling-ticket", "{}", member(refreshed->body, "token"));
  ASSERT_TRUE(ticket.has_value());
  ASSERT_EQ(ticket->status, 200u) << ticket->body;

  WebSocket socket = upgrade();
  ASSERT_TRUE(socket);
  // A valid ticket is answered at once.
  const std::string authenticate =
      R"({"ticket":")" + member(ticket->body, "ticket") + R"(","type":"authenticate"})";
  ASSERT_TRUE(websocket_send(*socket, WebSocketBufferType::utf8_message, as_bytes(authenticate)));
  std::vector<std::uint8_t> buffer(4096);
  const auto received = websocket_receive(*socket, buffer);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->type, WebSocketBufferType::utf8_message);
  const std::string reply(reinterpret_cast<const char*>(buffer.data()), received->bytes);
  EXPECT_EQ(member(reply, "type"), "authenticated") << reply;

  // Closed from this side: later calls fail without reaching the closed handle.
  websocket_close(*socket);
  EXPECT_FALSE(websocket_send(*socket, WebSocketBufferType::utf8_message, as_bytes(authenticate)));
  EXPECT_FALSE(websocket_receive(*socket, buffer).has_value());
}

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The service lifts the receive time-out of its signaling socket (0: receives wait until a message
// comes or the socket is closed).
TEST_F(DevServer, WebSocketReceiveTimeout_WineTakesNoOptionOnWebSockets) {
  if (under_wine()) GTEST_SKIP() << "Wine's WinHTTP sets no time-out option on a WebSocket handle";
  WebSocket socket = upgrade();
  ASSERT_TRUE(socket);
  EXPECT_TRUE(websocket_set_option(*socket, kWinHttpOptionReceiveTimeout, 0));
  EXPECT_FALSE(websocket_set_option(*socket, kWinHttpOptionRedirectPolicy, 0));
}

// The signaling receiver waits without a time-out; closing the socket from another thread ends its
// wait (the receive may also not have started yet: it fails all the same).
TEST_F(DevServer, CloseEndsAWaitingReceive_WineKeepsTheReceiveWaiting) {
  if (under_wine())
    GTEST_SKIP() << "Wine's WinHTTP does not end a WebSocket receive waiting in another thread "
                    "when the handle is closed";
  WebSocket socket = upgrade();
  ASSERT_TRUE(socket);
  std::vector<std::uint8_t> buffer(4096);
  std::optional<WebSocketReceived> waited = WebSocketReceived{};
  std::thread receiver([&] { waited = websocket_receive(*socket, buffer); });
  websocket_close(*socket);
  receiver.join();
  EXPECT_FALSE(waited.has_value());
}

// What the stand-in refuses is refused here too, before anything reaches the network.
TEST(WinHttpRefusals, MirrorTheStandIn) {
  EXPECT_FALSE(http_open("ZelvoWin32Test/1", 3));
  auto session = open_session();
  ASSERT_TRUE(session);
  EXPECT_FALSE(http_set_session_option(*session, kWinHttpOptionReceiveTimeout, 1));
  EXPECT_FALSE(http_connect(*session, "", 443));
  auto connect = http_connect(*session, "localhost", 9);
  ASSERT_TRUE(connect);
  EXPECT_FALSE(http_open_request(*connect, "GET", "/v2/x", 0));  // plain HTTP
  EXPECT_FALSE(http_open_request(*connect, "", "/v2/x", kWinHttpFlagSecure));

  const std::u16string_view bad_blocks[] = {u"NoColon\r\n", u"Name: value", u": empty\r\n",
                                            u"Name: caf\u00e9\r\n", u"Name: a\nb\r\n"};
  for (const auto block : bad_blocks) {
    auto request = http_open_request(*connect, "POST", "/v2/x", kWinHttpFlagSecure);
    ASSERT_TRUE(request);
    EXPECT_FALSE(http_send_request(*request, block, {}));
    EXPECT_FALSE(http_send_request(*request, u"", {}));  // one send per request
  }
  auto request = http_open_request(*connect, "POST", "/v2/x", kWinHttpFlagSecure);
  ASSERT_TRUE(request);
  EXPECT_FALSE(http_set_request_option(*request, kWinHttpOptionReceiveTimeout, 1));
  EXPECT_FALSE(http_set_request_option(*request, kWinHttpOptionUpgradeToWebSocket, 1));
  EXPECT_FALSE(http_set_request_option(*request, kWinHttpOptionRedirectPolicy, std::nullopt));
  ASSERT_TRUE(http_set_request_option(*request, kWinHttpOptionUpgradeToWebSocket, std::nullopt));
  EXPECT_FALSE(http_send_request(*request, u"", {}));  // an upgrade is a GET without a body
  EXPECT_FALSE(http_receive_response(*request));
  EXPECT_FALSE(http_websocket_complete_upgrade(*request));
}

}  // namespace
}  // namespace zelvo::platform
