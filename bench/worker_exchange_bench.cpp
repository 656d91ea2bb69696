// One frame exchange with the desktop worker through the real pipe: the request written, a
// 1,800,000-byte reply read and strictly decoded. Beside it, in the same run and through the same
// socket pair, the cost of only copying those bytes through the socket and of only decoding them:
// decoding must not cost more than the copy.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "desktop_protocol/worker_channel.hpp"
#include "desktop_protocol/worker_test_support.hpp"

namespace {

using namespace zelvo;
using namespace zelvo::desktop_protocol;

constexpr std::size_t kReplyBytes = 1'800'000;

std::string frame_reply() {
  const std::string head =
      R"({"error":null,"frame":{"display_id":"\\\\.\\DISPLAY1","stream_generation":"6f1c2b4e-8a0d-4c3e-9b7a-5d2e1f0a3c4b","width":1920,"height":1080,"timestamp_ms":1765540000000,"format":"jpeg","screen_width":1920,"screen_height":1080,"x":0,"y":0,"patch_width":1920,"patch_height":1080,"keyframe":true,"unchanged":false,"jpeg_base64":")";
  const std::string tail = R"("},"displays":null})";
  std::string body(kReplyBytes - head.size() - tail.size(), 'A');
  // Base64-looking content rather than one repeated letter.
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint32_t x = 12345;
  for (auto& c : body) {
    x = x * 1103515245u + 12345u;
    c = alphabet[(x >> 16) & 63];
  }
  return head + body + tail;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FrameExchange(benchmark::State& state) {
  std::string root_pattern =
      (std::filesystem::temp_directory_path() / "zelvo-bench-XXXXXX").string();
  if (::mkdtemp(root_pattern.data()) == nullptr) {
    state.SkipWithError("no machine root");
    return;
  }
  ::setenv("ZELVO_MACHINE_ROOT", root_pattern.c_str(), 1);
  const std::string reply = frame_reply();
  {
    auto pair = testing::make_pipe_pair();
    if (!pair) {
      state.SkipWithError("no pipe");
      return;
    }
    // The socket pair for the copy alone: the same kind of pipe, sized the same way.
    auto copy_pair = testing::make_pipe_pair();
    testing::ScriptedWorker worker(std::move(pair->client),
                                   [&reply](const std::string&) { return testing::reply(reply); });
    std::string request_text;
    encode_request(request::Frame{"6f1c2b4e-8a0d-4c3e-9b7a-5d2e1f0a3c4b", false}, request_text);
    std::vector<char> buffer(kMaxMessageBytes);

    // The round trip with the reply's bytes only copied: same pipe, same worker, same polling.
    constexpr int kRounds = 40;
    double round_trip = 0;
    for (int i = 0; i < kRounds; ++i) {
      const auto start = std::chrono::steady_clock::now();
      platform::write_pipe_message(pair->server, request_text);
      while (platform::peek_named_pipe(pair->server) == std::optional<std::size_t>(0))
        real_clock().sleep_for(kReplyPoll);
      const auto n = platform::read_pipe_message(pair->server, buffer);
      round_trip += seconds_since(start);
      if (n != reply.size()) state.SkipWithError("copy failed");
    }

    WorkerSession session("6f1c2b4e-8a0d-4c3e-9b7a-5d2e1f0a3c4b", std::move(pair->server),
                          platform::ProcessHandle(), real_clock());
    const request::Frame frame_request{session.session_id(), false};
    double exchanged = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      auto r = exchange(session, frame_request);
      exchanged += seconds_since(start);
      ++frames;
      if (!r || !(*r)->frame) {
        state.SkipWithError("exchange failed");
        break;
      }
      benchmark::DoNotOptimize((*r)->frame->jpeg_base64.data());
    }
    state.counters["copy_round_trip_ms"] = round_trip / kRounds * 1e3;
    state.counters["exchange_per_copy"] =
        (exchanged / static_cast<double>(frames)) / (round_trip / kRounds);

    // The same bytes through a socket pair with nothing decoded, and decoded with nothing copied.
    // Warmed up, then measured in alternation so both see the same machine.
    json::StrictParser parser;
    Reply decoded;
    double copy = 0;
    double decode = 0;
    constexpr int kWarmUp = 5;
    constexpr int kSamples = 100;
    for (int i = 0; i < kWarmUp + kSamples; ++i) {
      auto start = std::chrono::steady_clock::now();
      platform::write_pipe_message(copy_pair->client, reply);
      const auto n = platform::read_pipe_message(copy_pair->server, buffer);
      if (i >= kWarmUp) copy += seconds_since(start);
      if (n != reply.size()) state.SkipWithError("copy failed");
      start = std::chrono::steady_clock::now();
      if (!decode_reply(std::string_view(buffer.data(), reply.size()), parser, decoded))
        state.SkipWithError("decode failed");
      if (i >= kWarmUp) decode += seconds_since(start);
    }
    state.counters["copy_us"] = copy / kSamples * 1e6;
    state.counters["decode_us"] = decode / kSamples * 1e6;
    state.counters["decode_per_copy"] = decode / copy;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(reply.size()));
  }
  std::error_code ec;
  std::filesystem::remove_all(root_pattern, ec);
}
BENCHMARK(BM_FrameExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
