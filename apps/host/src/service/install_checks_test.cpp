#include "service/install_checks.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace zelvo::service {
namespace {

namespace fs = std::filesystem;

class SasInstallCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zelvo-sas-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "Program Files" / "Zelvo");
    fs::create_directories(root_ / "Program Files (x86)" / "Other");
    fs::create_directories(root_ / "Elsewhere");
    fs::create_directories(root_ / "Program FilesX");
    for (const char* f :
         {"Program Files/Zelvo/zelvo-desktop.exe", "Program Files (x86)/Other/tool.exe",
          "Elsewhere/zelvo-desktop.exe", "Program FilesX/zelvo-desktop.exe"})
      std::ofstream(root_ / f) << "x";
    fs::create_symlink(root_ / "Elsewhere", root_ / "Program Files" / "link");
    ::setenv("ProgramFiles", (root_ / "Program Files").c_str(), 1);
    ::setenv("ProgramFiles(x86)", (root_ / "Program Files (x86)/").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ProgramFiles");
    ::unsetenv("ProgramFiles(x86)");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(SasInstallCheck, AcceptsOnlyPathsUnderAProgramFilesDirectory) {
  struct Case {
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"Program Files/Zelvo/zelvo-desktop.exe", true},
      {"Program Files (x86)/Other/tool.exe", true},  // outside the install directory
      {"Program Files/Zelvo/../Zelvo/zelvo-desktop.exe", true},
      {"Elsewhere/zelvo-desktop.exe", false},
      {"Program FilesX/zelvo-desktop.exe", false},      // a prefix of the name is not enough
      {"Program Files/link/zelvo-desktop.exe", false},  // resolves outside
      {"Program Files/Zelvo/missing.exe", false},       // cannot be canonicalised
  };
  for (const auto& c : cases) EXPECT_EQ(sas_install_check(root_ / c.path), c.ok) << c.path;
}

TEST_F(SasInstallCheck, UnsetVariablesMatchNothing) {
  ::unsetenv("ProgramFiles");
  EXPECT_FALSE(sas_install_check(root_ / "Program Files/Zelvo/zelvo-desktop.exe"));
  EXPECT_TRUE(sas_install_check(root_ / "Program Files (x86)/Other/tool.exe"));
  ::setenv("ProgramFiles(x86)", (root_ / "missing").c_str(), 1);
  EXPECT_FALSE(sas_install_check(root_ / "Program Files (x86)/Other/tool.exe"));
}

}  // namespace
}  // namespace zelvo::service
