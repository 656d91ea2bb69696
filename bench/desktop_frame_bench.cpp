// The desktop worker's frame replies: the time from a frame request to its reply text, against
// the 40 ms a frame may take at 25 frames per second.
#include <benchmark/benchmark.h>

#include <string>

#include "worker/session.hpp"
#include "zelvo/common/clock.hpp"

namespace {

const std::string kSession = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

std::string req(const std::string& kind, const std::string& rest) {
  return R"({"kind":")" + kind + R"(","session_id":")" + kSession + "\"" + rest + "}";
}

// A session on the primary display at the given profile; `forced` asks for a key frame each
// time (a full render and encode), otherwise nothing moves and every reply is "unchanged".
void frame_reply(benchmark::State& state, unsigned max_width, unsigned quality, bool forced) {
  zelvo::TestClock clock;  // standing still: the lease stays live and the pattern holds
  zelvo::desktop::WorkerSession session(kSession, clock, std::nullopt);
  session.handle(req("renew", R"(,"lease_ms":10000,"input_allowed":true)"));
  session.handle(req("display", R"(,"display_id":"\\\\.\\DISPLAY1","stream_generation":"g")"));
  session.handle(req("profile", ",\"max_width\":" + std::to_string(max_width) +
                                    ",\"quality\":" + std::to_string(quality) +
                                    R"(,"fps":0,"show_cursor":true,"display_id":null,)"
                                    R"("stream_generation":null)"));
  const std::string request =
      req("frame", std::string(",\"force_keyframe\":") + (forced ? "true" : "false"));
  session.handle(request);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string reply = session.handle(request);
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_KeyFrame1280Q70(benchmark::State& s) {
  frame_reply(s, 0, 70, true);
}
void BM_KeyFrame1280Q100(benchmark::State& s) {
  frame_reply(s, 0, 100, true);
}
void BM_KeyFrame640Q70(benchmark::State& s) {
  frame_reply(s, 640, 70, true);
}
void BM_Unchanged1280(benchmark::State& s) {
  frame_reply(s, 0, 70, false);
}

BENCHMARK(BM_KeyFrame1280Q70)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyFrame1280Q100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyFrame640Q70)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unchanged1280)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
