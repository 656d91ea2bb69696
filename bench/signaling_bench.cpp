// Sending one session envelope carrying the largest record payload a chunk makes (65,588
// characters) over loopback TLS, against a raw Beast WebSocket write of the same bytes in the same
// run. The "vs_raw" counter is our time per message divided by the raw write's.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cstdio>

#include "machine_http/signaling.hpp"
#include "scripted_server.hpp"
#include "zelvo/common/codec.hpp"

namespace {

using namespace zelvo;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Target length of the serialized record payload. record_payload sizes its filler from it, and
// BM_SendSessionEnvelope counts bytes from it plus 80 for the envelope.
constexpr std::size_t kPayloadChars = 65'588;

// {"counter":"…","data":"…","type":"secure_record"} of exactly kPayloadChars characters.
json::Value record_payload() {
  // Twenty digits, the decimal width of the largest uint64, so the counter field has its widest
  // possible form.
  const std::string counter = "18446744073709551615";
  // The template with empty counter and data, plus the counter's 20 characters. The filler of 'A's
  // takes the rest, so the compact object is exactly kPayloadChars long.
  const std::size_t fixed =
      std::string(R"({"counter":"","data":"","type":"secure_record"})").size() + counter.size();
  return json::Object{{"counter", counter},
                      {"data", std::string(kPayloadChars - fixed, 'A')},
                      {"type", "secure_record"}};
}

// A server that answers the ticket and the upgrade, authenticates, and then reads every message.
struct Fixture {
  // For each connection, a plain request gets a ticket. An upgrade is accepted, its first message
  // is answered with an authenticated reply, and then messages are read until reading fails.
  Fixture() {
    server = devserver::ScriptedServer::start(
        machine_http::kServerHost, [](devserver::ScriptedConnection& c) {
          auto request = c.read_request();
          if (!request) return;
          if (!request->upgrade) {
            c.respond(200, R"({"ticket":"bench-ticket"})");
            return;
          }
          if (!c.accept_websocket(*request)) return;
          // The client's authenticate message is read, and its content is not checked.
          c.read_message();
          c.send_text(R"({"features":{"endToEnd":1},"type":"authenticated"})");
          // Draining keeps the socket buffer from filling, so the timed writes never stall on an
          // idle reader.
          while (c.read_message()) {
          }
        });
    root.route(machine_http::kServerHost, server->port(), server->identity().ca_pem);
  }
  devserver::MachineRoot root;
  std::unique_ptr<devserver::ScriptedServer> server;
};

// The function-local static starts the server once, on first use, and both socket benchmarks share
// it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Written by BM_RawBeastWebSocketWrite and read by BM_SendSessionEnvelope. If the raw run did not
// happen first, it stays 0 and vs_raw is left out.
double raw_seconds_per_message = 0;

void BM_RawBeastWebSocketWrite(benchmark::State& state) {
  auto& f = fixture();
  asio::io_context ioc;
  asio::ssl::context tls(asio::ssl::context::tlsv12_client);
  tls.add_certificate_authority(asio::buffer(f.server->identity().ca_pem));
  tls.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> ws(ioc, tls);
  // SNI and the certificate hostname check on the OpenSSL handle, so verification runs against
  // kServerHost.
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), machine_http::kServerHost.data());
  SSL_set1_host(ws.next_layer().native_handle(), machine_http::kServerHost.data());
  beast::get_lowest_layer(ws).connect({asio::ip::address_v4::loopback(), f.server->port()});
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake(std::string(machine_http::kServerHost), "/v2/signaling");
  // Text frames without fragmentation, so each write goes out as a single frame.
  ws.text(true);
  ws.auto_fragment(false);
  // The same masking buffer as the service's WebSocket, so the ratio shows our own overhead.
  ws.write_buffer_bytes(64 * 1024);
  // Authenticating and reading the reply moves the server's script into its drain loop before
  // timing starts.
  ws.write(asio::buffer(std::string(R"({"ticket":"x","type":"authenticate"})")));
  beast::flat_buffer in;
  ws.read(in);

  std::string text;
  std::uint64_t sequence = 1;
  // Serialized once, outside the loop, so only the write is timed. The keys are in ascending order
  // around the same payload.
  json::Writer(text)
      .begin_object()
      .key("payload")
      .value(record_payload(), json::KeyOrder::ascending)
      .key("sequence")
      .uint64(sequence)
      .key("sessionId")
      .string("0f8e2b3c-5d4a-4b6c-8e7f-9a0b1c2d3e4f")
      .end_object();
  // A separate clock keeps the per-message time for the ratio.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) ws.write(asio::buffer(text));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // For example, 2 s over 20,000 iterations gives 100 µs per message.
  raw_seconds_per_message = elapsed.count() / static_cast<double>(state.iterations());
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  ws.close(websocket::close_code::normal);
}
// Real time is used because each write waits on socket I/O.
BENCHMARK(BM_RawBeastWebSocketWrite)->UseRealTime()->MinTime(2.0);

void BM_SendSessionEnvelope(benchmark::State& state) {
  fixture();
  // Opens the session and the signaling connection through the library's own path against the
  // scripted server. On failure, the benchmark skips with the error code.
  auto session = machine_http::open_server_session();
  auto opened = machine_http::open_signaling_connection(*session, "bench-access");
  if (!opened) {
    state.SkipWithError(opened.error().code().c_str());
    return;
  }
  const json::Value payload = record_payload();
  std::uint64_t sequence = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!machine_http::send_session_envelope(opened->signaling->connection(), sequence,
                                             "0f8e2b3c-5d4a-4b6c-8e7f-9a0b1c2d3e4f", payload)) {
      state.SkipWithError("send failed");
      break;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // For example, 150 µs per message against a raw 100 µs gives 1.5.
  if (raw_seconds_per_message > 0)
    state.counters["vs_raw"] =
        elapsed.count() / static_cast<double>(state.iterations()) / raw_seconds_per_message;
  // The byte count is an estimate: the payload plus 80 for the envelope, not the exact serialized
  // length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kPayloadChars + 80)));
}
BENCHMARK(BM_SendSessionEnvelope)->UseRealTime()->MinTime(2.0);

}  // namespace

namespace {
// Measures serialization without any socket. Because reserve(64) is far below the payload, the
// string's growth is part of the measured time.
void BM_SerializeEnvelopeOnly(benchmark::State& state) {
  const json::Value payload = record_payload();
  for (auto _ : state) {
    std::string text;
    text.reserve(64);
    json::Writer writer(text);
    writer.begin_object().key("payload").value(payload, json::KeyOrder::ascending);
    writer.key("sequence").uint64(1).key("sessionId").string("x").end_object();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SerializeEnvelopeOnly);
}  // namespace
BENCHMARK_MAIN();
