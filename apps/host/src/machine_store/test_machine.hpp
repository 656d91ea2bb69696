// A fresh simulated machine for one test: a new root directory named by ZELVO_MACHINE_ROOT with
// the known folders in place, removed again at the end.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zelvo::machine_store::testing {

namespace fs = std::filesystem;

class TestMachine {
 public:
  TestMachine() {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("zelvo-machine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root_);
    for (const char* dir : {"ProgramData", "Program Files", "Program Files (x86)"}) {
      fs::create_directories(root_ / dir);
      ::chmod((root_ / dir).c_str(), 0755);
    }
    ::setenv("ZELVO_MACHINE_ROOT", root_.c_str(), 1);
  }
  ~TestMachine() {
    ::unsetenv("ZELVO_MACHINE_ROOT");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  // Makes this machine the current one again (after a test switched to another).
  void enter() const { ::setenv("ZELVO_MACHINE_ROOT", root_.c_str(), 1); }

  const fs::path& root() const { return root_; }
  fs::path data_directory() const { return root_ / "ProgramData" / "Zelvo" / "MachineHost"; }

 private:
  fs::path root_;
};

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_all(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace zelvo::machine_store::testing
