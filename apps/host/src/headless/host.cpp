#include "headless/host.hpp"

namespace zelvo::headless {

// Placeholder until the run loop lands.
Status run_host(const std::filesystem::path&, StopSignal&, Clock&) {
  return fail(code::machine_host_worker_failed);
}

}  // namespace zelvo::headless
