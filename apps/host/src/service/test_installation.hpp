// For tests: the product installed on a test machine, as the service tests need it. The built
// service executable and a stand-in desktop application (which stays up until ended) are copied
// into `Program Files/Zelvo`, protected as the installed application check wants it, and the
// `ProgramFiles` variable names that machine's program files folder.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "machine_store/test_machine.hpp"

namespace zelvo::service::testing {

inline const std::string kBuiltServis = ZELVO_BINARY_DIR "/apps/host/ZelvoServis.exe";
inline const std::string kBuiltTestDesktop = ZELVO_BINARY_DIR "/apps/host/zelvo_test_desktop";

class TestInstallation {
 public:
  explicit TestInstallation(const machine_store::testing::TestMachine& machine)
      : program_files_(machine.root() / "Program Files"),
        directory_(program_files_ / "Zelvo"),
        servis_(directory_ / "ZelvoServis.exe"),
        desktop_(directory_ / "zelvo-desktop.exe") {
    std::filesystem::create_directories(directory_);
    ::chmod(directory_.c_str(), 0755);
    std::filesystem::copy_file(kBuiltServis, servis_);
    std::filesystem::copy_file(kBuiltTestDesktop, desktop_);
    ::chmod(servis_.c_str(), 0755);
    ::chmod(desktop_.c_str(), 0755);
    ::setenv("ProgramFiles", program_files_.c_str(), 1);
  }
  ~TestInstallation() { ::unsetenv("ProgramFiles"); }
  TestInstallation(const TestInstallation&) = delete;
  TestInstallation& operator=(const TestInstallation&) = delete;

  const std::filesystem::path& servis() const { return servis_; }
  const std::filesystem::path& desktop() const { return desktop_; }

  // The binary paths the services are registered with.
  std::string machine_host_command() const {
    return quoted(servis_) + " --machine-host " + quoted(desktop_);
  }
  std::string desktop_host_command(const std::string& sid) const {
    return quoted(servis_) + " --desktop-host " + quoted(desktop_) + " \"" + sid + "\"";
  }
  std::string launcher_command(const std::string& sid) const {
    return quoted(servis_) + " " + quoted(desktop_) + " \"" + sid + "\"";
  }

 private:
  static std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

  std::filesystem::path program_files_;
  std::filesystem::path directory_;
  std::filesystem::path servis_;
  std::filesystem::path desktop_;
};

}  // namespace zelvo::service::testing
