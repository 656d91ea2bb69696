/*
 * Tests machine-scope sealing on a TestMachine. The first protect_data call creates a 32-byte
 * secret at system/secret, with mode 0600 and owner uid 0. It syncs that folder, with the secret
 * in it, before any blob is returned. Each blob starts with "ZSB1" and has a fresh nonce. A blob
 * unseals only on the same machine, untouched and in full, and only while the secret keeps mode
 * 0600. A directory-sync hook from posix/faults.hpp records and fails folder syncs.
 */
#include "platform/sealing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "machine_store/test_machine.hpp"
#include "platform/posix/faults.hpp"

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;
using machine_store::testing::TestMachine;

// Machine scope with no prompt; the last check of the first test shows that sealing fails without
// the local-machine flag.
constexpr std::uint32_t kMachine = kCryptProtectUiForbidden | kCryptProtectLocalMachine;

TEST(Sealing, SealsUnderAMachineSecretMadeOnFirstUse) {
  const TestMachine machine;
  const fs::path secret = machine.root() / "system" / "secret";
  EXPECT_FALSE(fs::exists(secret));
  const auto blob = protect_data(as_bytes("plain text"), "desc", kMachine);
  ASSERT_TRUE(blob);
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_size, 32);
  // The 10 is the length of "plain text"; the other terms do not depend on the plaintext, so this
  // blob is 48 bytes.
  EXPECT_EQ(blob->size(), 4 + 2 + 4 + 12 + 10 + 16u);
  EXPECT_EQ(as_chars(*blob).substr(0, 4), "ZSB1");
  // Unsealing succeeds without the local-machine flag; the empty-plaintext check below even passes
  // 0.
  const auto plain = unprotect_data(*blob, kCryptProtectUiForbidden);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->chars(), "plain text");
  // A fresh nonce each time.
  EXPECT_NE(*protect_data(as_bytes("plain text"), "desc", kMachine), *blob);
  // Empty plaintexts seal too.
  const auto empty = protect_data({}, "", kMachine);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(unprotect_data(*empty, 0)->empty());
  // User scope does not exist here.
  EXPECT_FALSE(protect_data(as_bytes("x"), "desc", kCryptProtectUiForbidden));
}

// Nothing is sealed under a secret whose name might not survive a crash: its folder is synced
// with the secret in it, and a folder that cannot be synced fails the first use.
TEST(Sealing, TheSecretsFolderIsSyncedBeforeTheFirstSealing) {
  const TestMachine machine;
  // These are static so that the captureless hook lambda can reach them.
  static fs::path secret;
  static std::vector<std::pair<fs::path, bool>> syncs;  // folder, secret present
  static int inject = 0;
  secret = machine.root() / "system" / "secret";
  syncs.clear();
  posix::set_directory_sync_hook([](const fs::path& folder) {
    syncs.emplace_back(folder, fs::exists(secret));
    return inject;
  });
  // Removes the hook however the test leaves, including an ASSERT that returns early, so the hook
  // does not outlive this test.
  struct Unhook {
    ~Unhook() { posix::set_directory_sync_hook(nullptr); }
  } unhook;

  inject = EIO;
  EXPECT_FALSE(protect_data(as_bytes("x"), "desc", kMachine));
  inject = 0;
  // Removes any secret the failed attempt left, so the next seal is a first use again; removing a
  // missing file is no error.
  fs::remove(secret);
  syncs.clear();
  ASSERT_TRUE(protect_data(as_bytes("x"), "desc", kMachine));
  ASSERT_EQ(syncs.size(), 1u);
  // Compared canonically, because the hook's path and the machine root may spell the same folder
  // differently.
  EXPECT_EQ(fs::canonical(syncs[0].first), fs::canonical(secret.parent_path()));
  EXPECT_TRUE(syncs[0].second);
}

TEST(Sealing, RefusesAlteredForeignOrUnprotectedState) {
  const TestMachine machine;
  const auto blob = protect_data(as_bytes("secret"), "desc", kMachine);
  ASSERT_TRUE(blob);
  // Flipping the top bit of any single byte, header included, must make unsealing fail.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    Bytes bad = *blob;
    bad[i] ^= 0x80;
    EXPECT_FALSE(unprotect_data(bad, 0)) << i;
  }
  // Every strict prefix of the blob, down to the empty one, fails as well.
  for (std::size_t n = 0; n < blob->size(); ++n)
    EXPECT_FALSE(unprotect_data(ByteView(*blob).first(n), 0)) << n;
  {
    const TestMachine other;
    EXPECT_FALSE(unprotect_data(*blob, 0));
  }
  // The other machine has ended; this makes the first machine current again before its secret is
  // checked.
  machine.enter();
  const fs::path secret = machine.root() / "system" / "secret";
  ::chmod(secret.c_str(), 0640);
  EXPECT_FALSE(unprotect_data(*blob, 0));
  EXPECT_FALSE(protect_data(as_bytes("x"), "d", kMachine));
  ::chmod(secret.c_str(), 0600);
  EXPECT_TRUE(unprotect_data(*blob, 0));
  ::unsetenv("ZELVO_MACHINE_ROOT");
  EXPECT_FALSE(unprotect_data(*blob, 0));
}

}  // namespace
}  // namespace zelvo::platform
