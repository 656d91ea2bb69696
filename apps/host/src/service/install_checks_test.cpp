/*
 * Tests both installation checks against directory trees built on disk. The SAS check runs on a
 * temporary tree, with the program files environment variables pointed into it and unset
 * afterwards. The full check runs on a test machine. Each case builds its own tree, sets owners
 * and modes, and compares either the error code or the canonical executables returned.
 */
#include "service/install_checks.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>

#include "machine_store/test_machine.hpp"

namespace zelvo::service {
namespace {

namespace fs = std::filesystem;

// Builds Program Files, Program Files (x86), a sibling Program FilesX and an outside Elsewhere,
// each holding one small file, under a per-process temp directory.
class SasInstallCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes from sharing or removing each
    // other's tree.
    root_ = fs::temp_directory_path() / ("zelvo-sas-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "Program Files" / "Zelvo");
    fs::create_directories(root_ / "Program Files (x86)" / "Other");
    fs::create_directories(root_ / "Elsewhere");
    fs::create_directories(root_ / "Program FilesX");
    for (const char* f :
         {"Program Files/Zelvo/zelvo-desktop.exe", "Program Files (x86)/Other/tool.exe",
          "Elsewhere/zelvo-desktop.exe", "Program FilesX/zelvo-desktop.exe"})
      std::ofstream(root_ / f) << "x";
    // A link inside Program Files that points to Elsewhere, for the case that resolves outside.
    // The x86 variable below ends with a slash, and it still matches because the check
    // canonicalises the variable's value.
    fs::create_symlink(root_ / "Elsewhere", root_ / "Program Files" / "link");
    ::setenv("ProgramFiles", (root_ / "Program Files").c_str(), 1);
    ::setenv("ProgramFiles(x86)", (root_ / "Program Files (x86)/").c_str(), 1);
  }
  // Unsets both variables so they do not carry over into later tests.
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
  // Each path is judged by its canonical form. Dot-dot is resolved away and the link resolves to
  // Elsewhere. Program FilesX must fail even though its name begins with the accepted directory's
  // name.
  const Case cases[] = {
      {"Program Files/Zelvo/zelvo-desktop.exe", true},
      {"Program Files (x86)/Other/tool.exe", true},  // outside the install directory
      {"Program Files/Zelvo/../Zelvo/zelvo-desktop.exe", true},
      {"Elsewhere/zelvo-desktop.exe", false},
      {"Program FilesX/zelvo-desktop.exe", false},      // a prefix of the name is not enough
      {"Program Files/link/zelvo-desktop.exe", false},  // resolves outside
      {"Program Files/Zelvo/missing.exe", false},       // cannot be canonicalised
  };
  // Streaming the path with each expectation makes a mismatch name its case.
  for (const auto& c : cases) EXPECT_EQ(sas_install_check(root_ / c.path), c.ok) << c.path;
}

TEST_F(SasInstallCheck, UnsetVariablesMatchNothing) {
  ::unsetenv("ProgramFiles");
  EXPECT_FALSE(sas_install_check(root_ / "Program Files/Zelvo/zelvo-desktop.exe"));
  // With ProgramFiles unset, only the x86 variable can match, so the file under it still passes.
  EXPECT_TRUE(sas_install_check(root_ / "Program Files (x86)/Other/tool.exe"));
  ::setenv("ProgramFiles(x86)", (root_ / "missing").c_str(), 1);
  // A variable naming a directory that does not exist cannot be canonicalised, so it matches
  // nothing.
  EXPECT_FALSE(sas_install_check(root_ / "Program Files (x86)/Other/tool.exe"));
}

class InstalledApplicationCheck : public ::testing::Test {
 protected:
  // A protected installation: directories and executables owned by root, writable by it alone.
  static void install(const fs::path& dir) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    // Mode 0755 on both executables leaves them writable by their owner alone, as the protection
    // check demands.
    for (const char* name : {"zelvo-desktop.exe", "ZelvoServis.exe"}) {
      std::ofstream(dir / name) << "x";
      ::chmod((dir / name).c_str(), 0755);
    }
  }
  fs::path root() const { return machine_.root(); }
  machine_store::testing::TestMachine machine_;
};

TEST_F(InstalledApplicationCheck, AcceptsOnlyTheProtectedInstallation) {
  using Arrange = std::function<void(const fs::path& root)>;
  struct Case {
    const char* name;
    Arrange arrange;
    const char* executable;
    std::string_view code;  // empty: accepted, install directory is the executable's parent
  };
  const std::string_view installed = code::machine_installed_application_required;
  const std::string_view storage = code::machine_storage_protection_required;
  const auto standard = [](const fs::path& r) { install(r / "Program Files/Zelvo"); };
  // The codes split by stage. Path and name problems and non-regular entries give installed. A
  // missing, linked or writable entry gives storage, because the link and protection checks run on
  // all three entries before the regular-file check.
  const Case cases[] = {
      {"installed", standard, "Program Files/Zelvo/ZelvoServis.exe", ""},
      {"desktop application given", standard, "Program Files/Zelvo/zelvo-desktop.exe", ""},
      {"through dot-dot", standard, "Program Files/Zelvo/../Zelvo/ZelvoServis.exe", ""},
      {"directory name in another case", [](auto& r) { install(r / "Program Files/ZELVO"); },
       "Program Files/ZELVO/ZelvoServis.exe", ""},
      {"the x86 folder", [](auto& r) { install(r / "Program Files (x86)/zelvo"); },
       "Program Files (x86)/zelvo/ZelvoServis.exe", ""},
      {"users may read and execute",
       [](auto& r) {
         install(r / "Program Files/Zelvo");
         // Group 1000 with mode 0755 can read and execute but not write, so the directory still
         // passes.
         ASSERT_EQ(::chown((r / "Program Files/Zelvo").c_str(), 0, 1000), 0);
       },
       "Program Files/Zelvo/ZelvoServis.exe", ""},
      {"one level too deep", [](auto& r) { install(r / "Program Files/Vendor/Zelvo"); },
       "Program Files/Vendor/Zelvo/ZelvoServis.exe", installed},
      {"another directory name", [](auto& r) { install(r / "Program Files/Zelvo2"); },
       "Program Files/Zelvo2/ZelvoServis.exe", installed},
      {"outside program files", [](auto& r) { install(r / "Elsewhere/Zelvo"); },
       "Elsewhere/Zelvo/ZelvoServis.exe", installed},
      {"reached through a link",
       [](auto& r) {
         install(r / "Elsewhere/Zelvo");
         // Canonicalising the executable follows this link out to Elsewhere, so the name-and-place
         // check refuses it with installed before any entry is examined.
         fs::create_directory_symlink(r / "Elsewhere/Zelvo", r / "Program Files/Zelvo");
       },
       "Program Files/Zelvo/ZelvoServis.exe", installed},
      {"given executable missing", standard, "Program Files/Zelvo/missing.exe", installed},
      // An entry that is not there cannot pass the link check, which comes first.
      {"desktop application missing",
       [](auto& r) {
         install(r / "Program Files/Zelvo");
         fs::remove(r / "Program Files/Zelvo/zelvo-desktop.exe");
       },
       "Program Files/Zelvo/ZelvoServis.exe", storage},
      {"service executable missing",
       [](auto& r) {
         install(r / "Program Files/Zelvo");
         fs::remove(r / "Program Files/Zelvo/ZelvoServis.exe");
       },
       "Program Files/Zelvo/zelvo-desktop.exe", storage},
      {"desktop application is a directory",
       [](auto& r) {
         install(r / "Program Files/Zelvo");
         fs::remove(r / "Program Files/Zelvo/zelvo-desktop.exe");
         // A directory passes the link and protection checks, so only the final regular-file check
         // refuses it.
         fs::create_directory(r / "Program Files/Zelvo/zelvo-desktop.exe");
         ::chmod((r / "Program Files/Zelvo/zelvo-desktop.exe").c_str(), 0755);
       },
       "Program Files/Zelvo/ZelvoServis.exe", installed},
      {"install directory writable by a user group",
       [](auto& r) {
         install(r / "Program Files/Zelvo");
         // The same group now gets write access through 0775, which the protection check refuses.
         ASSERT_EQ(::chown((r / "Program Files/Zelvo").c_str(), 0, 1000), 0);
         ::chmod((r / "Program Files/Zelvo").c_str(), 0775);
       },
       "Program Files/Zelvo/ZelvoServis.exe", storage},
      {"service executable writable by everyone",
       [](auto& r) {
         install(r / "Program Files/Zelvo");
         ::chmod((r / "Program Files/Zelvo/ZelvoServis.exe").c_str(), 0757);
       },
       "Program Files/Zelvo/zelvo-desktop.exe", storage},
      {"desktop application owned by a user",
       [](auto& r) {
         install(r / "Program Files/Zelvo");
         // Owner uid 1000 can write the file even with mode 0755.
         ASSERT_EQ(::chown((r / "Program Files/Zelvo/zelvo-desktop.exe").c_str(), 1000, 0), 0);
       },
       "Program Files/Zelvo/ZelvoServis.exe", storage},
      {"desktop application is a link",
       [](auto& r) {
         install(r / "Program Files/Zelvo");
         install(r / "Elsewhere");
         fs::remove(r / "Program Files/Zelvo/zelvo-desktop.exe");
         // The link's target is itself protected, so only the reparse-point check can refuse this
         // entry.
         fs::create_symlink(r / "Elsewhere/zelvo-desktop.exe",
                            r / "Program Files/Zelvo/zelvo-desktop.exe");
       },
       "Program Files/Zelvo/ZelvoServis.exe", storage},
  };
  for (const auto& c : cases) {
    // A fresh machine per case keeps one case's tree from affecting the next.
    const machine_store::testing::TestMachine machine;
    c.arrange(machine.root());
    const auto result = check_installed_application(machine.root() / c.executable);
    if (c.code.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().code();
      // The expected paths come from fs::canonical of the given executable, so the dot-dot and
      // upper-case cases expect the directory as it resolves.
      const fs::path dir = fs::canonical(machine.root() / c.executable).parent_path();
      EXPECT_EQ(result->desktop_application, dir / "zelvo-desktop.exe") << c.name;
      EXPECT_EQ(result->service_executable, dir / "ZelvoServis.exe") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.code) << c.name;
    }
  }
}

// Without ZELVO_MACHINE_ROOT, the test expects no program files folder to resolve. The laid-out,
// protected installation is then refused with machine_installed_application_required.
TEST_F(InstalledApplicationCheck, NoMachineMeansNoProgramFilesFolder) {
  install(root() / "Program Files/Zelvo");
  ::unsetenv("ZELVO_MACHINE_ROOT");
  EXPECT_EQ(check_installed_application(root() / "Program Files/Zelvo/ZelvoServis.exe").error(),
            code::machine_installed_application_required);
}

}  // namespace
}  // namespace zelvo::service
