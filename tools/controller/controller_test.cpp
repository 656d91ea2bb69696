// The controller against the real development server, with a small host side played by the test
// over the server's host WebSocket (the host's own secure channel, `HostChannel`), and the
// controller's key file.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "controller/key_file.hpp"
#include "controller/session.hpp"
#include "peer/host_channel.hpp"
#include "scripted_server.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::controller {
namespace {

namespace fs = std::filesystem;

// Makes a unique directory under the system temporary path and removes it, with everything in it,
// on destruction. Each test and fixture keeps its key files, the CA file and the frames inside one
// of these.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing six X characters in place, so the pattern has to be a writable
    // buffer; std::string::data() provides one.
    std::string pattern = (fs::temp_directory_path() / "zelvo-controller-XXXXXX").string();
    // A constructor cannot return an error, and no test here can run without its directory, so the
    // process is ended instead.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- Key file ----

TEST(ControllerKey, MadeOnceThenReusedAndRefusedWhenUnusable) {
  TempDir dir;
  const fs::path path = dir.path() / "controller.key";
  // No file exists yet, so this call takes the create path: a temporary file is written and then
  // linked into place.
  auto made = load_or_create_key(path);
  ASSERT_TRUE(made.has_value()) << made.error().code();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Only the permission bits are compared; st_mode also carries the file-type bits of a regular
  // file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = read_file(path);
  // A key made by the code is exactly the hex of the private key, with no trailing newline.
  EXPECT_EQ(text, hex_encode(made->private_key()->view()));
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fs::directory_iterator(dir.path())->path(), path);  // no temporary file left

  // The second call finds the file and only reads it, so the public key and the device id derived
  // from it must match the first call's.
  auto again = load_or_create_key(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key(), made->public_key());
  EXPECT_EQ(device_id_of(again->public_key()), device_id_of(made->public_key()));
  // The exact text, with no spaces, is expected, because other tools take it as the machine's
  // trust entry.
  EXPECT_EQ(public_key_json(made->public_key()),
            R"({"publicKey":")" + hex_encode(made->public_key()) + R"("})");

  // Also through the program.
  const std::string command =
      ZELVO_BINARY_DIR "/tools/controller/controller key --key '" + path.string() + "'";
  // Runs the built program's key subcommand on the same path and reads its standard output. The
  // path is single-quoted for the shell.
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::array<char, 256> line{};
  // Reads the first line only. The expected line is 80 characters plus a newline, which fits the
  // 256-byte buffer; no output gives an empty string.
  const std::string printed = std::fgets(line.data(), line.size(), out) ? line.data() : "";
  // pclose returns the wait status, and zero means the program exited with status zero.
  EXPECT_EQ(::pclose(out), 0);
  EXPECT_EQ(printed, public_key_json(made->public_key()) + "\n");

  // One file that must be refused. Its mode defaults to 0600, so only the case that sets a mode
  // tests permissions and every other case tests content.
  struct Bad {
    std::string name, content;
    mode_t mode = 0600;
  };
  const std::string good = text;
  // Each case breaks one rule of read_key. For example, "short" has 63 digits, "long" has 65, and
  // "two newlines" has 66 bytes, while one final newline is allowed.
  const Bad cases[] = {
      {"short", good.substr(1)},          {"long", good + "0"},
      {"two newlines", good + "\n\n"},    {"not hex", "g" + good.substr(1)},
      {"all zero", std::string(64, '0')}, {"empty", ""},
      {"readable by others", good, 0644},
  };
  for (const auto& c : cases) {
    const fs::path bad = dir.path() / "bad.key";
    // The temporary ofstream closes at the end of this statement, so the content is on disk before
    // the load. Its creation mode comes from the umask, which is why chmod then sets the mode
    // under test.
    std::ofstream(bad, std::ios::trunc) << c.content;
    ::chmod(bad.c_str(), c.mode);
    // Every reason for refusal surfaces as the same single code.
    EXPECT_EQ(load_or_create_key(bad).error(), code::machine_key_unavailable) << c.name;
    // The file exists, so open fails with something other than ENOENT or reading refuses it;
    // creation never starts and the content stays untouched.
    EXPECT_EQ(read_file(bad), c.content) << c.name << ": a refused file is left as it was";
  }
  // A missing file is created here with mode 0600. Rewriting it with the first key plus one
  // newline keeps that mode, so the later read must yield the first key.
  EXPECT_TRUE(load_or_create_key(dir.path() / "newline.key").has_value());
  std::ofstream(dir.path() / "newline.key", std::ios::trunc) << good << "\n";
  EXPECT_EQ(load_or_create_key(dir.path() / "newline.key")->public_key(), made->public_key());
  // A link is not followed, and a directory is not a key.
  fs::create_symlink(path, dir.path() / "link.key");
  // O_NOFOLLOW makes opening the link fail with an error other than ENOENT, so the key is neither
  // followed nor created at the link.
  EXPECT_EQ(load_or_create_key(dir.path() / "link.key").error(), code::machine_key_unavailable);
  // A directory opens read-only, but fstat shows it is not a regular file, so it is refused.
  EXPECT_EQ(load_or_create_key(dir.path()).error(), code::machine_key_unavailable);
  // load_key never creates, so a missing file is refused like any unusable one.
  EXPECT_EQ(load_key(dir.path() / "missing.key").error(), code::machine_key_unavailable);
}

TEST(ControllerActions, ParsedStrictlyAndDisplayNamesMadeSafe) {
  // Eight comma-separated actions, indexed in order: ping, move, click, text, key, switch, profile
  // and cad.
  const auto actions =
      parse_actions("ping,move:0.25:1,click,text:hi there,key:13,switch,profile:speed,cad");
  ASSERT_TRUE(actions.has_value());
  ASSERT_EQ(actions->size(), 8u);
  EXPECT_EQ((*actions)[1].kind, Action::Kind::move);
  EXPECT_EQ((*actions)[1].x, 0.25);
  EXPECT_EQ((*actions)[1].y, 1.0);
  EXPECT_EQ((*actions)[3].text, "hi there");
  EXPECT_EQ((*actions)[4].key_code, 13u);
  EXPECT_EQ((*actions)[6].text, "speed");
  // "cad" is parsed as the secure-attention action.
  EXPECT_EQ((*actions)[7].kind, Action::Kind::secure_attention);
  // What the parser must reject: a coordinate above 1 (1 itself is accepted above), a missing y,
  // NaN, key codes 0 and 256 (13 is accepted), an argument to ping, an unknown profile, empty
  // text, an unknown action and an empty item between commas.
  for (const char* bad : {"move:1.5:0", "move:0.5", "move:nan:0", "key:0", "key:256", "ping:1",
                          "profile:fast", "text:", "jump", "ping,,ping"})
    EXPECT_FALSE(parse_actions(bad).has_value()) << bad;

  // The display id is turned into a file name. The leading "\\.\" device prefix goes, so frames
  // end up in DISPLAY1.jpg.
  EXPECT_EQ(sanitize_display_id("\\\\.\\DISPLAY1"), "DISPLAY1");
  // The leading dots and separators are dropped and the inner separator becomes "_", so the name
  // cannot climb out of the output directory.
  EXPECT_EQ(sanitize_display_id("../../etc/passwd"), "etc_passwd");
  // When nothing usable is left, the fallback name is "display"; longer input is cut to 64
  // characters.
  EXPECT_EQ(sanitize_display_id("..."), "display");
  EXPECT_EQ(sanitize_display_id(std::string(100, 'a')).size(), 64u);
}

// ---- Against the server, with a host played by the test ----

// A P-256 device key that signs challenges the way the machine identity does.
class DeviceKey {
 public:
  // Each instance generates a fresh P-256 key with EVP_EC_gen, so every fixture's host is a new
  // device.
  DeviceKey() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {}
  // The public key as DER SubjectPublicKeyInfo (i2d_PUBKEY), base64-encoded, as the challenge
  // proof sends it.
  std::string public_key() const {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key_.get(), &der);
    std::string out = base64_encode(ByteView(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    return out;
  }
  // The device id is the hex SHA-256 of those DER bytes. It is passed to the controller as the
  // host device and into the session context.
  std::string device_id() const { return sha256_hex(*base64_decode(public_key())); }
  // Signs with ECDSA over SHA-256. OpenSSL returns a DER signature, which is reduced to raw r
  // followed by s, each left-padded to 32 bytes, and then base64-encoded: 64 bytes in all.
  std::string sign(std::string_view text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // A DER P-256 signature stays a few bytes over 70, so 80 bytes leave room; on return, length
    // holds the real size.
    std::array<unsigned char, 80> der{};
    std::size_t length = der.size();
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    EVP_DigestSign(ctx.get(), der.data(), &length,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
    std::array<std::uint8_t, 64> raw{};
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return base64_encode(raw);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Display ids carrying the backslash prefix, so the frame file name shows the sanitizing; the
// second one is the target the switch action must pick.
const std::string kDisplay1 = "\\\\.\\DISPLAY1";
const std::string kDisplay2 = "\\\\.\\DISPLAY2";
const std::string kGeneration = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
// The bytes the played host sends as a frame. The summary's byte count and the written file are
// compared with exactly these.
const std::string kJpeg = std::string("\xff\xd8\xff\xe0 not really a picture \xff\xd9", 27);

// Returns the member as a string, or an empty string when the value is not an object, lacks the
// key, or holds a non-string there. This lets checks compare without first testing the shape.
std::string text_of(const json::Value& value, std::string_view key) {
  const json::Object* o = value.if_object();
  const json::Value* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

class ControllerSession : public ::testing::Test {
 protected:
  // Plays the host's sign-up against the dev server in order: enrollment ticket, enroll with a
  // signed proof, refresh for an access token, open the signaling socket and authenticate with a
  // ticket. Only then is the controller's key made and the options filled.
  void SetUp() override {
    // Port zero means the dev server process did not come up.
    ASSERT_NE(server_process_.port(), 0);
    // The address and port of the started server, the name used for SNI and certificate checking,
    // and the CA file the dev server writes into the temporary directory.
    server_ = {"127.0.0.1", server_process_.port(), "api.zelvo.app", dir_.path() / "ca.pem"};
    // Enroll the host and sign it in.
    const auto ticket = call("POST", "/v2/controller/enrollment-tickets",
                             R"({"identityName":"alice","ownerName":"Alice"})");
    // Keys are written in ascending order. Each proof() call fetches a fresh challenge, so
    // enrolling and refreshing each sign a different one.
    const std::string enroll =
        json::write(json::Object{{"proof", proof()}, {"ticket", text_of(ticket, "ticket")}},
                    json::KeyOrder::ascending);
    const auto enrolled = call("POST", "/v2/hosts/enroll", enroll);
    const std::string refresh = json::write(
        json::Object{{"proof", proof()}, {"refreshToken", text_of(enrolled, "refreshToken")}},
        json::KeyOrder::ascending);
    // The access token authorizes the host's later calls: the signaling ticket, the grant list and
    // ending a session.
    access_ = text_of(call("POST", "/v2/hosts/refresh", refresh), "token");
    ASSERT_FALSE(access_.empty());

    auto ws = WssClient::connect(server_, "/v2/signaling", seconds(5));
    ASSERT_TRUE(ws.has_value());
    host_ws_ = std::move(*ws);
    const std::string signaling_ticket =
        text_of(call("POST", "/v2/signaling-ticket", "{}", access_), "ticket");
    host_ws_->send(json::write(json::Object{{"ticket", signaling_ticket}, {"type", "authenticate"}},
                               json::KeyOrder::ascending));
    // next_message gives null after 5 s without a message, and text_of on null is empty, so a
    // silent server fails this assertion.
    ASSERT_EQ(text_of(next_message(), "type"), "authenticated");

    auto key = load_or_create_key(dir_.path() / "controller.key");
    ASSERT_TRUE(key.has_value());
    // The controller's public key is kept so that tests can put it into the played host's trusted
    // set.
    controller_key_ = key->public_key();
    options_.server = server_;
    options_.key = std::move(*key);
    // The controller is told which host device and which host static key to expect; the refusal
    // test replaces the key with another one.
    options_.host_device = host_device_.device_id();
    options_.host_key = host_key_.public_key();
    // finish_controller sets this flag to stop the session; it is atomic because the controller's
    // thread reads it.
    options_.stop = &stop_;
    options_.action_every = milliseconds(100);
  }

  // A failed request is only recorded as a non-fatal failure and yields a null Value, so the
  // callers' text_of lookups come back empty.
  json::Value call(std::string_view method, std::string_view path, std::string_view body,
                   std::optional<std::string_view> bearer = std::nullopt) {
    auto answer = https_json(server_, method, path, body, seconds(5), bearer);
    EXPECT_TRUE(answer.has_value()) << path << ": " << answer.error().code();
    return answer ? *answer : json::Value();
  }
  // Answers a fresh server challenge by signing its text with the host device key, sent alongside
  // the base64 public key.
  json::Value proof() {
    const auto challenge = call("POST", "/v2/devices/challenge", "{}");
    return json::Object{{"challengeId", text_of(challenge, "id")},
                        {"deviceName", "Front desk"},
                        {"publicKey", host_device_.public_key()},
                        {"signature", host_device_.sign(text_of(challenge, "text"))}};
  }
  // Returns the host's grant list, or an empty array when the answer has none. It serves both to
  // find the session and to check that it has ended.
  json::Value grants() {
    const json::Value answer = call("GET", "/v2/hosts/grants", "", access_);
    const json::Object* o = answer.if_object();
    return o && o->contains("grants") ? o->at("grants") : json::Value(json::Array{});
  }

  // The next message on the host's socket (null when none comes within 5 s).
  json::Value next_message() {
    // Messages left over from an earlier poll are served first. poll can deliver several at once,
    // and the rest stay queued in inbox_ for the next call.
    const Instant deadline = real_clock().now() + seconds(5);
    while (real_clock().now() < deadline) {
      // A failed poll with nothing queued ends the wait early and returns null.
      if (inbox_.empty() && !host_ws_->poll(milliseconds(10), inbox_)) break;
      if (!inbox_.empty()) {
        auto value = json::parse_strict(inbox_.front());
        inbox_.erase(inbox_.begin());
        // A message that is not strict JSON comes back as a null value instead of being skipped.
        return value ? *value : json::Value();
      }
    }
    return nullptr;
  }

  // Starts the controller on a thread of its own.
  void start_controller() {
    // The session runs on a thread of its own via std::async and reads options_ through this, so
    // options must not change after this call. Output lines arrive on that thread, hence the
    // mutex.
    controller_ = std::async(std::launch::async, [this] {
      return run_session(options_, [this](std::string_view line) {
        std::lock_guard lock(lines_mutex_);
        lines_.emplace_back(line);
      });
    });
  }
  // A zero wait only asks whether the session has returned, without blocking.
  bool controller_done() {
    return controller_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Returns a copy, so callers can iterate without holding the lock while the controller keeps
  // printing.
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  bool printed(std::string_view event) {
    // Every printed line is expected to be strict JSON with an "event" member; the parse result is
    // dereferenced unchecked.
    for (const auto& line : lines())
      if (text_of(*json::parse_strict(line), "event") == event) return true;
    return false;
  }

  // Plays the host until `done` says so or the controller has finished (at most 20 s): takes
  // up the grant once the server lists it, answers the handshake through `HostChannel`, and hands
  // every application message to `on_message`. `on_verified` runs once both sides are verified.
  void play_host(const std::function<void()>& on_verified,
                 const std::function<void(const json::Value&)>& on_message,
                 const std::function<bool()>& done) {
    const Instant deadline = real_clock().now() + seconds(20);
    bool verified = false;
    json::StrictParser parser;
    while (real_clock().now() < deadline && !done() && !controller_done()) {
      // Until a channel exists, the grant list is polled on every pass and the first grant listed
      // is taken up.
      if (!channel_) {
        const json::Value list = grants();
        if (list.is_array() && !list.get_array().empty()) {
          const json::Value& grant = list.get_array()[0];
          session_id_ = text_of(grant, "id");
          // The context binds the session to the grant's session id, its host and controller
          // device ids, and this host's own device id.
          const auto context = peer::make_session_context(
              session_id_, text_of(grant.at("hostDevice"), "id"),
              text_of(grant.at("controllerDevice"), "id"), host_device_.device_id());
          ASSERT_TRUE(context.has_value());
          // The host side of the secure channel starts with the host's static key, the key the
          // controller was told to expect.
          channel_.emplace(*peer::HostChannel::start(host_key_, *context));
        }
      }
      std::vector<std::string> got;
      // Waits at most 10 ms for messages; a failed socket ends play.
      if (!host_ws_->poll(milliseconds(10), got)) break;
      for (const std::string& text : got) {
        const auto message = json::parse_strict(text);
        // Until the host has taken up the session it drops its messages, as the real one does.
        if (!message || !channel_ || text_of(*message, "type") != "data") continue;
        // Runs the handshake or opens a record. Only controller keys in trusted_ are accepted, and
        // any replies go out through send_.
        auto opened = channel_->receive(message->at("payload"), trusted_, send_);
        ASSERT_TRUE(opened.has_value()) << opened.error().code();
        // on_verified fires only on the first pass that finds the channel verified, so the first
        // test's status and frame are sent once.
        if (!verified && channel_->state() == peer::HostChannel::State::verified) {
          verified = true;
          on_verified();
        }
        // An empty inner value means this record carried nothing for the application.
        if (!*opened) continue;
        auto payload =
            peer::read_application_message((*opened)->view(), session_id_, last_received_, parser);
        ASSERT_TRUE(payload.has_value());
        if (*payload) on_message(**payload);
      }
    }
  }
  // Seals one application payload to the controller; returns its secure sequence.
  std::uint64_t host_sends(const json::Value& payload) {
    // The host's secure sequence is passed to seal_message, and the value it holds afterwards is
    // returned; the frame test compares that value with the acknowledgement's frameSequence.
    auto records = channel_->transport()->seal_message(session_id_, host_sequence_, payload);
    EXPECT_TRUE(records.has_value());
    // A payload may seal into several records; each goes out in its own envelope.
    for (const auto& record : records.value_or(std::vector<std::string>{})) send_(record);
    return host_sequence_;
  }
  Summary finish_controller() {
    // Stop first, so the session returns; get() would block without limit had it not finished
    // within the 20 s.
    stop_ = true;
    EXPECT_EQ(controller_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return controller_.get();
  }

  TempDir dir_;
  // Members are built in declaration order, so dir_ must come first: the dev server writes its CA
  // file into it.
  devserver::DevServerProcess server_process_{ZELVO_BINARY_DIR "/tools/devserver/devserver",
                                              dir_.path() / "ca.pem"};
  ServerEndpoint server_;
  DeviceKey host_device_;
  std::string access_;
  std::unique_ptr<WssClient> host_ws_;
  std::vector<std::string> inbox_;

  // A fresh host static key for every test.
  noise::KeyPair host_key_ = noise::KeyPair::generate();
  noise::PublicKey controller_key_{};
  // The controller keys the played host accepts. Each test sets it before start_controller, since
  // play_host reads it during the handshake.
  peer::ControllerKeys trusted_;
  std::optional<peer::HostChannel> channel_;
  std::string session_id_;
  // Counts relay envelopes for their "sequence" field, starting at 1; this counter is separate
  // from the secure sequence in host_sequence_.
  std::uint64_t host_envelopes_ = 0;
  std::uint64_t host_sequence_ = 0;
  std::uint64_t last_received_ = 0;
  // Wraps one payload, already JSON text, into the relay's data envelope for the current session.
  // The payload is spliced in unquoted, so it must be valid JSON itself.
  peer::HostChannel::Send send_ = [this](const std::string& payload) -> Status {
    host_ws_->send(R"({"payload":)" + payload + R"(,"sequence":)" +
                   std::to_string(++host_envelopes_) + R"(,"sessionId":")" + session_id_ + "\"}");
    return {};
  };

  RunOptions options_;
  std::atomic<bool> stop_{false};
  std::future<Summary> controller_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(ControllerSession, HandshakeFramesAcknowledgedPingInputAndSwitch) {
  trusted_ = {controller_key_};
  // Frames the controller receives are written under this directory.
  options_.out_dir = dir_.path() / "frames";
  options_.input_allowed = true;
  // Three scripted actions, each given to the controller 100 ms apart under the fixture's
  // action_every.
  options_.actions = *parse_actions("ping,move:0.25:0.5,switch");
  start_controller();

  std::uint64_t frame_sequence = 0;
  std::optional<json::Value> ack, input, profile;
  std::string nonce;
  play_host(
      [&] {
        // Once verified, the host reports two monitors with display 1 current, then sends one
        // keyframe whose secure sequence the acknowledgement must name.
        host_sends(json::Object{{"captureAvailable", true},
                                {"displayId", kDisplay1},
                                {"inputAvailable", true},
                                {"monitorSwitching", false},
                                {"monitors", json::Array{json::Object{{"id", kDisplay1}},
                                                         json::Object{{"id", kDisplay2}}}},
                                {"streamGeneration", kGeneration},
                                {"type", "desktop_status"}});
        frame_sequence = host_sends(json::Object{{"displayId", kDisplay1},
                                                 {"height", 720},
                                                 {"jpegBase64", base64_encode(as_bytes(kJpeg))},
                                                 {"keyframe", true},
                                                 {"streamGeneration", kGeneration},
                                                 {"type", "frame"},
                                                 {"width", 1280}});
      },
      [&](const json::Value& payload) {
        // Keeps the latest message of each watched type and answers a ping with a pong that echoes
        // its nonce.
        const std::string type = text_of(payload, "type");
        if (type == "frame_ack") ack = payload;
        if (type == "input") input = payload;
        if (type == "profile") profile = payload;
        if (type == "ping") {
          nonce = text_of(payload, "nonce");
          host_sends(json::Object{{"nonce", nonce}, {"type", "pong"}});
        }
      },
      [&] { return ack && input && profile && printed("pong"); });

  // Play ends once the acknowledgement, the input, the profile request and the controller's pong
  // event have all been seen; then the controller is stopped.
  const Summary summary = finish_controller();
  ASSERT_FALSE(summary.error.has_value()) << summary.error->code();
  ASSERT_TRUE(channel_.has_value());
  // Both ends derive the same 16-character verification code from the handshake.
  EXPECT_EQ(summary.verification_code, channel_->transport()->verification_code());
  EXPECT_EQ(summary.verification_code.size(), 16u);
  EXPECT_EQ(summary.session_id, session_id_);

  // The acknowledgement names the secure sequence that carried the frame, and its stream.
  ASSERT_TRUE(ack.has_value());
  // The acknowledgement is compared as exact text with sorted keys. The display id goes through
  // json::write so that its backslashes are escaped as the writer does.
  EXPECT_EQ(json::write(*ack, json::KeyOrder::ascending),
            R"({"displayId":)" + json::write(json::Value(kDisplay1), {}) + R"(,"frameSequence":)" +
                std::to_string(frame_sequence) + R"(,"streamGeneration":")" + kGeneration +
                R"(","type":"frame_ack"})");
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(text_of(*input, "displayId"), kDisplay1);
  EXPECT_EQ(text_of(*input, "streamGeneration"), kGeneration);
  // The move action is sent as a mouse_move event with the normalized coordinates given on the
  // command line.
  EXPECT_EQ(json::write(input->at("event"), json::KeyOrder::ascending),
            R"({"type":"mouse_move","x":0.25,"y":0.5})");
  // Switching asks for the display after the current one, under a fresh request.
  ASSERT_TRUE(profile.has_value());
  // Display 1 is current and display 2 follows it in the monitor list, so the switch asks for
  // display 2, with the profile value "balanced".
  EXPECT_EQ(text_of(*profile, "displayId"), kDisplay2);
  EXPECT_TRUE(Uuid::parse(text_of(*profile, "requestId")).has_value());
  EXPECT_EQ(text_of(*profile, "value"), "balanced");

  // One frame was received, counted by its JPEG bytes and written once to a file named after the
  // sanitized display id.
  EXPECT_EQ(summary.frames, 1u);
  EXPECT_EQ(summary.bytes, kJpeg.size());
  EXPECT_EQ(summary.frames_per_display.at(kDisplay1), 1u);
  ASSERT_EQ(summary.files.size(), 1u);
  EXPECT_EQ(summary.files[0], (dir_.path() / "frames" / "DISPLAY1.jpg").string());
  EXPECT_EQ(read_file(summary.files[0]), kJpeg);
  // The single ping gave one round-trip sample.
  EXPECT_EQ(summary.pings, 1u);
  EXPECT_EQ(summary.rtt_ms.size(), 1u);
  ASSERT_TRUE(summary.desktop_status.has_value());
  EXPECT_EQ(summary.desktop_status->at("monitors").get_array().size(), 2u);
  // Stopping through the flag is not the server ending the session, so ended stays false.
  EXPECT_FALSE(summary.ended);

  const auto all = lines();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(printed("verified"));
  // The summary is the final line printed.
  EXPECT_EQ(text_of(*json::parse_strict(all.back()), "event"), "summary");
  // Stopping ended the grant at the server.
  EXPECT_TRUE(grants().get_array().empty());
}

TEST_F(ControllerSession, AHostWithAnotherKeyIsRefusedAndTheGrantEnded) {
  trusted_ = {controller_key_};
  // The controller expects a host static key that differs from the one the host's channel uses, so
  // the handshake cannot verify the host.
  options_.host_key = noise::KeyPair::generate().public_key();
  start_controller();
  // No callbacks, and done never says stop, so play lasts until the controller gives up or 20 s
  // pass.
  play_host([] {}, [](const json::Value&) {}, [] { return false; });
  const Summary summary = finish_controller();
  ASSERT_TRUE(summary.error.has_value());
  EXPECT_EQ(summary.error->code(), code::peer_authentication_failed);
  // No verification code is reported for a session that never verified.
  EXPECT_TRUE(summary.verification_code.empty());
  EXPECT_TRUE(grants().get_array().empty());
}

TEST_F(ControllerSession, TheServerEndingTheSessionIsReported) {
  trusted_ = {controller_key_};
  start_controller();
  bool host_verified = false;
  bool ended = false;
  // The host's confirmation is still on its way through the relay when the host has opened the
  // controller's: the session is ended once the controller has verified too, or the server's
  // notice could overtake the confirmation. The host keeps polling (and sending) meanwhile.
  play_host([&] { host_verified = true; }, [](const json::Value&) {},
            [&] {
              // Ends the session exactly once, and only after both sides are verified.
              if (host_verified && !ended && printed("verified")) {
                call("POST", "/v2/sessions/" + session_id_ + "/end", "{}", access_);
                ended = true;
              }
              return ended;
            });
  // No stop flag is set: the controller has to finish on its own once the server ends the session.
  ASSERT_EQ(controller_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Summary summary = controller_.get();
  // Without a time of its own the session ends when the server ends it, without an error.
  EXPECT_TRUE(summary.ended);
  EXPECT_FALSE(summary.error.has_value());
  EXPECT_FALSE(summary.verification_code.empty());
  EXPECT_TRUE(printed("ended"));
}

}  // namespace
}  // namespace zelvo::controller
