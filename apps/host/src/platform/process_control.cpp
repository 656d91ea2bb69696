// The process calls that only build on the platform's own calls and the injected clock.
#include "platform/process_control.hpp"

namespace zelvo::platform {

bool wait_for_process(ProcessHandle& process, Duration timeout, Clock& clock) {
  const Instant deadline = clock.now() + timeout;
  while (!process_has_exited(process)) {
    if (clock.now() >= deadline) return false;
    clock.sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zelvo::platform
