// A fresh simulated machine for one test: a new directory named by ZELVO_MACHINE_ROOT while the
// object lives, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zelvo::platform::posix {

class TestMachineRoot {
 public:
  TestMachineRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zelvo-machine-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    ::setenv("ZELVO_MACHINE_ROOT", root_.c_str(), 1);
  }
  ~TestMachineRoot() {
    ::unsetenv("ZELVO_MACHINE_ROOT");
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  TestMachineRoot(const TestMachineRoot&) = delete;
  TestMachineRoot& operator=(const TestMachineRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return root_ / relative;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace zelvo::platform::posix
