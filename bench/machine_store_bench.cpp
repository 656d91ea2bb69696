// Cost of the machine data directory's operations on a simulated machine: sealing alone, a whole
// protected write (two flushes to disk), a protected read, and one journal append.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "machine_store/journal.hpp"
#include "machine_store/protected_file.hpp"
#include "platform/sealing.hpp"

namespace {

namespace fs = std::filesystem;

// One simulated machine for the whole program.
struct Machine {
  Machine() {
    root = fs::temp_directory_path() / ("zelvo-bench-machine-" + std::to_string(::getpid()));
    fs::create_directories(root / "ProgramData");
    ::setenv("ZELVO_MACHINE_ROOT", root.c_str(), 1);
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};
Machine machine;

const std::string kRecord(1024, 'r');  // about the size of a registration record

void BM_Seal(benchmark::State& state) {
  for (auto _ : state) {
    auto blob = zelvo::platform::protect_data(zelvo::as_bytes(kRecord), "d",
                                              zelvo::platform::kCryptProtectLocalMachine);
    benchmark::DoNotOptimize(blob);
  }
}
BENCHMARK(BM_Seal);

void BM_WriteProtectedFile(benchmark::State& state) {
  for (auto _ : state) {
    if (!zelvo::machine_store::write_protected_file("bench.dpapi", zelvo::as_bytes(kRecord)))
      state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteProtectedFile)->Unit(benchmark::kMicrosecond);

void BM_ReadProtectedFile(benchmark::State& state) {
  (void)zelvo::machine_store::write_protected_file("bench.dpapi", zelvo::as_bytes(kRecord));
  for (auto _ : state) {
    auto plain = zelvo::machine_store::read_protected_file("bench.dpapi", 16384);
    if (!plain) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_ReadProtectedFile)->Unit(benchmark::kMicrosecond);

void BM_AppendEvent(benchmark::State& state) {
  for (auto _ : state) {
    if (!zelvo::machine_store::append_event("connection_started",
                                            "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"))
      state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_AppendEvent)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
