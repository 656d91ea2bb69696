// The simulated machine's `system/` folders: made with their own modes whatever the umask, and
// refused when anybody but root could change them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "machine_identity/machine_identity.hpp"
#include "machine_store/test_machine.hpp"
#include "platform/named_pipe.hpp"
#include "platform/posix/machine.hpp"
#include "platform/sealing.hpp"
#include "platform/security.hpp"

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;
using machine_store::testing::mode_of;
using machine_store::testing::TestMachine;

// Data is protected for the machine, not for a user.
constexpr std::uint32_t kMachine = kCryptProtectLocalMachine;
constexpr std::string_view kPipe = R"(\\.\pipe\zelvo-test-folders)";

std::optional<PipeHandle> make_pipe() {
  // Dereferences the parsed descriptor unchecked; 64 is used for both buffer sizes.
  return create_named_pipe(kPipe, *parse_sddl("D:P(A;;GA;;;SY)"), 64, 64);
}

// Sets the umask for one test and puts it back.
class Umask {
 public:
  // umask returns the previous mask, which the destructor puts back.
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// With umask 0, any mode left to the umask would come out wider than expected. Protecting data,
// making a pipe and creating the identity together create every path checked below.
TEST(SystemFolders, KeepTheirModesUnderAnOpenUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "the folders are made by LocalSystem";
  const TestMachine machine;
  const Umask open(0);
  ASSERT_TRUE(protect_data(as_bytes("x"), "", kMachine));
  ASSERT_TRUE(make_pipe());
  ASSERT_TRUE(
      machine_identity::open_machine_identity(machine_identity::KeyCreation::create_if_missing));
  const fs::path system = machine.root() / "system";
  EXPECT_EQ(mode_of(system), 0755u);
  EXPECT_EQ(mode_of(system / "pipes"), 0755u);
  EXPECT_EQ(mode_of(system / "pipes" / ".owners"), 0700u);
  EXPECT_EQ(mode_of(system / "keys"), 0700u);
  EXPECT_EQ(mode_of(system / "secret"), 0600u);
}

// Each case damages system/ or system/pipes/ in one way, then checks that the pipe calls fail and
// create nothing.
TEST(SystemFolders, OneOthersCouldChangeIsRefusedAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& system);
  };
  const Case cases[] = {
      {"world-writable system/", [](const fs::path& s) { ::chmod(s.c_str(), 0777); }},
      {"group-writable system/pipes/",
       [](const fs::path& s) {
         fs::create_directories(s / "pipes");
         ::chmod((s / "pipes").c_str(), 0775);
       }},
      {"system/pipes/ of another user",
       [](const fs::path& s) {
         fs::create_directories(s / "pipes");
         // Gives the folder to uid and gid 65534, an owner other than root.
         ASSERT_EQ(::chown((s / "pipes").c_str(), 65534, 65534), 0);
       }},
      {"system/pipes/ as a link",
       [](const fs::path& s) {
         fs::create_directories(s.parent_path() / "elsewhere");
         // pipes becomes a link to a folder outside system/.
         fs::create_directory_symlink(s.parent_path() / "elsewhere", s / "pipes");
       }},
  };
  for (const Case& c : cases) {
    // A fresh machine per case, so one case's damage cannot affect the next.
    const TestMachine machine;
    const fs::path system = machine.root() / "system";
    fs::create_directories(system);
    ::chmod(system.c_str(), 0755);
    // Damage is applied after system/ is set to 0755.
    c.prepare(system);
    EXPECT_FALSE(make_pipe()) << c.name;
    EXPECT_FALSE(open_named_pipe(kPipe, 64)) << c.name;
    // The refused calls must not create the owners folder.
    EXPECT_FALSE(fs::exists(system / "pipes" / ".owners")) << c.name;
    // Only the world-writable case puts system/ itself at risk, so only it checks the secret and
    // the key.
    if (mode_of(system) == 0777) {
      // Nothing is sealed or stored under a secret or key others could swap.
      EXPECT_FALSE(protect_data(as_bytes("x"), "", kMachine)) << c.name;
      EXPECT_FALSE(fs::exists(system / "secret")) << c.name;
      EXPECT_FALSE(
          machine_identity::open_machine_identity(machine_identity::KeyCreation::create_if_missing))
          << c.name;
      EXPECT_EQ(mode_of(system), 0777u) << c.name;  // refused, not repaired behind the owner
    }
  }
}

}  // namespace
}  // namespace zelvo::platform
