// The frame path of a remote session, from a decoded worker reply of a 1280x720 frame to the sealed
// envelopes written on the service's own signaling connection (loopback TLS WebSocket against a
// scripted server): the "frame" payload, sealing it into chunked records, and one session envelope
// per record. Against it, in the same run and on the same bytes, the floor it is built on: raw
// ChaCha20-Poly1305 (OpenSSL EVP) of each chunk, base64 of the ciphertext, and a raw Beast TLS
// WebSocket write of that text, one message per chunk.
//
// Two images: the reference worker's own key frame (its test pattern, JPEG quality 70) and a
// textured 1280x720 image through the same encoder at quality 70, about the size of a busy desktop.
// BM_FramePath interleaves the two paths frame by frame, so that load from elsewhere on the machine
// falls on both alike; its "vs_raw" counter is the ratio of their times.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "desktop_protocol/messages.hpp"
#include "headless/session.hpp"
#include "headless/session_messages.hpp"
#include "machine_http/signaling.hpp"
#include "peer/host_channel.hpp"
#include "scripted_server.hpp"
#include "worker/jpeg.hpp"
#include "worker/session.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"
#include "zelvo/common/uuid.hpp"

namespace {

using namespace zelvo;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace dp = zelvo::desktop_protocol;
using Clock = std::chrono::steady_clock;

const std::string kWorkerSession = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kHostDevice(64, 'a');
const std::string kControllerDevice = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// ---- the frames ----

std::string worker_request(const std::string& kind, const std::string& rest) {
  return R"({"kind":")" + kind + R"(","session_id":")" + kWorkerSession + "\"" + rest + "}";
}

// The reference worker's reply to a forced frame request on its primary display, at the
// "balanced" quality.
std::string worker_frame_reply() {
  TestClock clock;
  desktop::WorkerSession worker(kWorkerSession, clock, std::nullopt);
  worker.handle(worker_request("renew", R"(,"lease_ms":10000,"input_allowed":true)"));
  worker.handle(worker_request(
      "display", R"(,"display_id":"\\\\.\\DISPLAY1","stream_generation":"0b9c5e2a-generation")"));
  worker.handle(worker_request("profile", R"(,"max_width":0,"quality":70,"fps":25,)"
                                          R"("show_cursor":true,"display_id":null,)"
                                          R"("stream_generation":null)"));
  return worker.handle(worker_request("frame", R"(,"force_keyframe":true)"));
}

// A 1280x720 image with fine texture over soft gradients, which JPEG cannot squeeze the way it
// squeezes the test pattern: at quality 70 it comes to about 110 KB.
std::string textured_jpeg_base64() {
  desktop::RgbImage image;
  image.width = 1280;
  image.height = 720;
  image.pixels.resize(std::size_t{1280} * 720 * 3);
  std::uint32_t noise = 0x12345678;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int grain = static_cast<int>((noise >> 24) % 21) - 10;
      std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 3];
      p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x / 5) + grain, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y / 3) + grain, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((x + y) / 8) + grain, 0, 255));
    }
  }
  const auto jpeg = desktop::encode_jpeg(image, 70);
  return jpeg ? base64_encode(*jpeg) : std::string();
}

// ---- the secure channel ----

// A session whose channel has played the whole handshake with an in-process controller and is
// verified, as the driver holds it once both confirmations are through.
std::unique_ptr<headless::Session> verified_session() {
  auto session = std::make_unique<headless::Session>();
  session->id = Uuid::generate_v4().to_string();
  session->host_device = kHostDevice;
  session->controller_device = kControllerDevice;
  const noise::KeyPair host_key = noise::KeyPair::generate();
  const noise::KeyPair controller_key = noise::KeyPair::generate();
  const auto context =
      peer::make_session_context(session->id, kHostDevice, kControllerDevice, kHostDevice);
  if (!context) return nullptr;
  auto host = peer::HostChannel::start(host_key, *context);
  auto controller = peer::ControllerChannel::start(controller_key, *context);
  if (!host || !controller) return nullptr;
  const noise::PublicKey trusted[] = {controller_key.public_key()};
  const noise::PublicKey hosts[] = {host_key.public_key()};
  std::vector<std::string> out;
  const peer::HostChannel::Send send = [&out](const std::string& p) -> Status {
    out.push_back(p);
    return {};
  };
  auto first = controller->first_message();
  if (!first || !host->receive(*json::parse_strict(*first), trusted, send) || out.size() != 1)
    return nullptr;
  auto answer = controller->answer(*json::parse_strict(out[0]), hosts);
  if (!answer || answer->size() != 2) return nullptr;
  for (const auto& payload : *answer)
    if (!host->receive(*json::parse_strict(payload), trusted, send)) return nullptr;
  if (out.size() != 2 || !controller->receive(*json::parse_strict(out[1]))) return nullptr;
  session->channel = std::move(*host);
  return session->verified() ? std::move(session) : nullptr;
}

// ---- the connections ----

// Answers the ticket and the upgrade, authenticates, and then reads every message.
void signaling_script(devserver::ScriptedConnection& c) {
  auto request = c.read_request();
  if (!request) return;
  if (!request->upgrade) {
    c.respond(200, R"({"ticket":"bench-ticket"})");
    return;
  }
  if (!c.accept_websocket(*request)) return;
  c.read_message();
  c.send_text(R"({"features":{"endToEnd":1},"type":"authenticated"})");
  while (c.read_message()) {
  }
}

using RawSocket = websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>>;

// A plain Beast client on a server of its own (a scripted server serves one connection at a time,
// and the service's connection holds the other).
struct RawClient {
  explicit RawClient(const devserver::ScriptedServer& server)
      : tls(asio::ssl::context::tlsv12_client), ws(ioc, tls) {
    tls.add_certificate_authority(asio::buffer(server.identity().ca_pem));
    tls.set_verify_mode(asio::ssl::verify_peer);
    const std::string host(machine_http::kServerHost);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
    SSL_set1_host(ws.next_layer().native_handle(), host.c_str());
    beast::get_lowest_layer(ws).connect({asio::ip::address_v4::loopback(), server.port()});
    beast::get_lowest_layer(ws).set_option(asio::ip::tcp::no_delay(true));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake(host, "/v2/signaling");
    ws.text(true);
    ws.auto_fragment(false);
    // The service's own masking buffer, so the ratio shows the path's overhead and not a setting.
    ws.write_buffer_bytes(64 * 1024);
    ws.write(asio::buffer(std::string(R"({"ticket":"x","type":"authenticate"})")));
    beast::flat_buffer in;
    ws.read(in);
  }
  asio::io_context ioc;
  asio::ssl::context tls;
  RawSocket ws;
};

struct Fixture {
  Fixture() {
    service_server = devserver::ScriptedServer::start(machine_http::kServerHost, signaling_script);
    raw_server = devserver::ScriptedServer::start(machine_http::kServerHost, signaling_script);
    root.route(machine_http::kServerHost, service_server->port(),
               service_server->identity().ca_pem);
    auto opened_session = machine_http::open_server_session();
    if (!opened_session) return;
    server_session = std::move(*opened_session);
    auto opened = machine_http::open_signaling_connection(*server_session, "bench-access");
    if (!opened) return;
    signaling = std::move(opened->signaling);
    raw = std::make_unique<RawClient>(*raw_server);
    session = verified_session();

    worker_reply = worker_frame_reply();
    auto reply = dp::decode_reply(worker_reply);
    if (!reply || !reply->frame) return;
    frames[0] = *reply->frame;
    frames[1] = *reply->frame;
    textured = textured_jpeg_base64();
    frames[1].jpeg_base64 = dp::ImageText(std::string_view(textured));
    frames[1].keyframe = true;
    ready = signaling && session && !textured.empty();
  }

  devserver::MachineRoot root;
  std::unique_ptr<devserver::ScriptedServer> service_server;
  std::unique_ptr<devserver::ScriptedServer> raw_server;
  std::optional<machine_http::ServerSession> server_session;
  std::unique_ptr<machine_http::Signaling> signaling;
  std::unique_ptr<RawClient> raw;
  std::unique_ptr<headless::Session> session;
  std::string worker_reply;
  std::string textured;
  dp::Frame frames[2];
  bool ready = false;

  // The service's state across frames: the connection's envelope sequence and the reused buffers.
  std::uint64_t envelope_sequence = 0;
  std::string payload;
  std::string message;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// ---- the two paths ----

// What the driver does with a frame it takes from the worker.
bool service_frame_path(Fixture& f, const dp::Frame& frame) {
  f.payload.clear();
  f.payload.reserve(frame.jpeg_base64.size() + 512);
  headless::append_frame_payload(frame, f.payload);
  auto& connection = f.signaling->connection();
  auto sent = headless::seal_application_payload(
      *f.session, f.payload, f.message, [&](std::string_view record) {
        return machine_http::send_session_envelope_text(connection, f.envelope_sequence,
                                                        f.session->id, record);
      });
  return sent.has_value();
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Raw primitives over the same application message: each chunk sealed with ChaCha20-Poly1305
// (keyed once, a nonce per chunk), its ciphertext in base64, one WebSocket message per chunk.
class RawPath {
 public:
  RawPath() : ctx_(EVP_CIPHER_CTX_new()) {
    cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    unsigned char key[32];
    std::memset(key, 7, sizeof key);
    EVP_EncryptInit_ex2(ctx_.get(), cipher_, key, nullptr, nullptr);
    sealed_.resize(peer::kMaxChunkData + 16);
  }
  ~RawPath() { EVP_CIPHER_free(cipher_); }

  bool run(RawSocket& ws, std::string_view message) {
    for (std::size_t off = 0; off < message.size(); off += peer::kMaxChunkData) {
      const int n = static_cast<int>(std::min(peer::kMaxChunkData, message.size() - off));
      unsigned char iv[12] = {};
      std::memcpy(iv + 4, &nonce_, sizeof nonce_);
      ++nonce_;
      int len = 0;
      EVP_EncryptInit_ex2(ctx_.get(), nullptr, nullptr, iv, nullptr);
      EVP_EncryptUpdate(ctx_.get(), sealed_.data(), &len,
                        reinterpret_cast<const unsigned char*>(message.data()) + off, n);
      EVP_EncryptFinal_ex(ctx_.get(), sealed_.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, 16, sealed_.data() + n);
      text_.clear();
      base64_encode_append(ByteView(sealed_.data(), static_cast<std::size_t>(n) + 16), text_);
      beast::error_code ec;
      ws.write(asio::buffer(text_), ec);
      if (ec) return false;
    }
    return true;
  }

 private:
  EVP_CIPHER* cipher_ = nullptr;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
  Bytes sealed_;
  std::string text_;
  std::uint64_t nonce_ = 0;
};

void report_frame(benchmark::State& state, Fixture& f, const dp::Frame& frame) {
  state.counters["image_b64_kB"] = static_cast<double>(frame.jpeg_base64.size()) / 1000.0;
  state.counters["message_kB"] = static_cast<double>(f.message.size()) / 1000.0;
  state.counters["records"] =
      static_cast<double>((f.message.size() + peer::kMaxChunkData - 1) / peer::kMaxChunkData);
}

// Both paths, frame by frame. Argument: 0 the worker's test pattern, 1 the textured image.
void BM_FramePath(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) {
    state.SkipWithError("fixture");
    return;
  }
  const dp::Frame& frame = f.frames[state.range(0)];
  RawPath raw;
  // One frame through the service first, so that the raw path has the same message to carry.
  if (!service_frame_path(f, frame)) {
    state.SkipWithError("send failed");
    return;
  }
  const std::string message = f.message;
  Clock::duration path{}, floor{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!service_frame_path(f, frame)) {
      state.SkipWithError("send failed");
      break;
    }
    const auto t1 = Clock::now();
    if (!raw.run(f.raw->ws, message)) {
      state.SkipWithError("raw write failed");
      break;
    }
    const auto t2 = Clock::now();
    path += t1 - t0;
    floor += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const auto us = [n](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / n;
  };
  state.counters["path_us"] = us(path);
  state.counters["raw_us"] = us(floor);
  state.counters["vs_raw"] = us(path) / us(floor);
  report_frame(state, f, frame);
}
BENCHMARK(BM_FramePath)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0)->Repetitions(5);

// The parts of the service's path on their own (textured image): the payload text, and the payload
// sealed into record payloads with no socket behind them.
void BM_FramePayloadOnly(benchmark::State& state) {
  auto& f = fixture();
  std::string payload;
  for (auto _ : state) {
    payload.clear();
    payload.reserve(f.frames[1].jpeg_base64.size() + 512);
    headless::append_frame_payload(f.frames[1], payload);
    benchmark::DoNotOptimize(payload.data());
  }
}
BENCHMARK(BM_FramePayloadOnly)->Unit(benchmark::kMicrosecond);

void BM_PayloadAndSealOnly(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) {
    state.SkipWithError("fixture");
    return;
  }
  std::string payload, message;
  for (auto _ : state) {
    payload.clear();
    payload.reserve(f.frames[1].jpeg_base64.size() + 512);
    headless::append_frame_payload(f.frames[1], payload);
    auto sealed = headless::seal_application_payload(*f.session, payload, message,
                                                     [](std::string_view record) -> Status {
                                                       benchmark::DoNotOptimize(record.data());
                                                       return {};
                                                     });
    if (!sealed) state.SkipWithError("seal failed");
  }
}
BENCHMARK(BM_PayloadAndSealOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
