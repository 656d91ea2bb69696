// A stand-in for the desktop application's interactive copy in the service tests: it stays up
// until it is ended (at most 120 seconds) and does nothing else. Tests look at it through /proc.
#include <unistd.h>

#include <chrono>
#include <thread>

int main() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}
