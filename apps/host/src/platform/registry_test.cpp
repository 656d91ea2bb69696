/*
 * Tests the registry calls against a TestMachine, whose root holds the store. Each key is a folder
 * under system/registry/HKLM. Each value is a file in that folder, such as "=Number". Key paths
 * and value names match ignoring case, and a value keeps the type it was written with. Each call
 * checks the rights its handle was opened with. reg_get_local_machine_value also filters by type
 * and size. The store refuses folders that others may write, and symlinks in place of key folders.
 */
#include "platform/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "machine_store/test_machine.hpp"

namespace zelvo::platform {
namespace {

using machine_store::testing::mode_of;
using machine_store::testing::TestMachine;
namespace fs = std::filesystem;

// A backslash-separated key path; the tests below also open it spelled in another case.
constexpr std::string_view kKey = R"(SOFTWARE\Zelvo\Test)";
const std::vector<std::uint8_t> kSeven{7, 0, 0, 0};

TEST(Registry, KeysAndValuesAreFoundIgnoringCaseAndKeepTheirType) {
  const TestMachine machine;
  {
    // Only the set-value right is asked for, so a query through this handle is refused.
    auto key = reg_create_local_machine_key(kKey, kKeySetValue | kKeyWow64_64Key);
    ASSERT_TRUE(key);
    EXPECT_EQ(reg_set_value(*key, "Number", kRegDword, kSeven), kErrorSuccess);
    EXPECT_EQ(reg_set_value(*key, "Text", kRegSz, std::vector<std::uint8_t>{'h', 0, 'i', 0}), 0u);
    // Written again in another case: the same value, replaced.
    EXPECT_EQ(reg_set_value(*key, "NUMBER", kRegDword, kSeven), kErrorSuccess);
    EXPECT_EQ(reg_query_value(*key, "Number").error(), kErrorAccessDenied);  // no query right
  }
  // The inner block has ended and the writing handle with it; the path in other letter case still
  // reaches the same key.
  auto key = reg_open_local_machine_key(R"(software\ZELVO\test)", kKeyQueryValue);
  ASSERT_TRUE(key);
  // Found under a lower-case name, with the DWORD type and the bytes left by the upper-case
  // rewrite.
  EXPECT_EQ(reg_query_value(*key, "number"), (RegistryValue{kRegDword, kSeven}));
  EXPECT_EQ(reg_query_value(*key, "Missing").error(), kErrorFileNotFound);
  EXPECT_EQ(reg_set_value(*key, "Number", kRegDword, kSeven), kErrorAccessDenied);
  EXPECT_TRUE(fs::is_directory(machine.root() / "system/registry/HKLM/SOFTWARE/Zelvo/Test"));
  // Two files, Number and Text: rewriting under NUMBER replaced the existing value instead of
  // adding a third.
  EXPECT_EQ(std::distance(
                fs::directory_iterator(machine.root() / "system/registry/HKLM/SOFTWARE/Zelvo/Test"),
                fs::directory_iterator()),
            2);

  EXPECT_EQ(reg_open_local_machine_key(R"(SOFTWARE\Other)", kKeyQueryValue).error(),
            kErrorFileNotFound);
  // A forward slash inside a key path is refused as a bad name, not read as a separator.
  EXPECT_EQ(reg_open_local_machine_key(R"(SOFTWARE\a/b)", kKeyQueryValue).error(),
            kErrorInvalidName);
}

TEST(Registry, GetValueRestrictsTypeAndSize) {
  const TestMachine machine;
  auto key = reg_create_local_machine_key(kKey, kKeySetValue);
  ASSERT_TRUE(key);
  ASSERT_EQ(reg_set_value(*key, "Number", kRegDword, kSeven), 0u);
  ASSERT_EQ(reg_set_value(*key, "Text", kRegSz, kSeven), 0u);
  // Eight bytes stored under the DWORD type, for the size check below.
  ASSERT_EQ(reg_set_value(*key, "Long", kRegDword, std::vector<std::uint8_t>(8, 1)), 0u);
  EXPECT_EQ(reg_get_local_machine_value(kKey, "Number", kRrfRtRegDword, 4),
            (RegistryValue{kRegDword, kSeven}));
  EXPECT_EQ(reg_get_local_machine_value(kKey, "Text", kRrfRtRegDword, 4).error(),
            kErrorUnsupportedType);
  EXPECT_TRUE(reg_get_local_machine_value(kKey, "Text", kRrfRtRegSz, 4));
  // The type matches and the buffer is eight bytes, yet the eight-byte DWORD value is refused as
  // invalid data.
  EXPECT_EQ(reg_get_local_machine_value(kKey, "Long", kRrfRtRegDword, 8).error(),
            kErrorInvalidData);
  // The four-byte value matches the type but does not fit the two-byte buffer.
  EXPECT_EQ(reg_get_local_machine_value(kKey, "Number", kRrfRtRegDword, 2).error(), kErrorMoreData);
  EXPECT_EQ(reg_get_local_machine_value(kKey, "Missing", kRrfRtRegDword, 4).error(),
            kErrorFileNotFound);
  // Deleting under another case removes the value, so the lookup that follows misses.
  EXPECT_EQ(reg_delete_value(*key, "number"), kErrorSuccess);
  EXPECT_EQ(reg_get_local_machine_value(kKey, "Number", kRrfRtRegDword, 4).error(),
            kErrorFileNotFound);
}

TEST(Registry, OnlyRootMayChangeIt) {
  const TestMachine machine;
  // A zero umask makes the modes checked below show what the registry code sets, not what a
  // process mask strips.
  const mode_t old_mask = ::umask(0);
  auto key = reg_create_local_machine_key(kKey, kKeySetValue);
  ::umask(old_mask);
  ASSERT_TRUE(key);
  ASSERT_EQ(reg_set_value(*key, "Number", kRegDword, kSeven), 0u);
  const fs::path folder = machine.root() / "system/registry/HKLM/SOFTWARE/Zelvo/Test";
  for (const auto& p : {machine.root() / "system", machine.root() / "system/registry", folder})
    EXPECT_EQ(mode_of(p), 0755u) << p;
  EXPECT_EQ(mode_of(folder / "=Number"), 0644u);

  // Another user reads the policy but may not open the key for writing.
  ::chmod(machine.root().c_str(), 0755);  // reachable whatever the umask
  // The child sets real and effective user 1000 and keeps saved user 0. Exit 3 marks a failed
  // switch and 1 a wrong answer, so only exit 0 passes.
  EXPECT_EXIT(
      {
        if (::setresuid(1000, 1000, 0) != 0) std::_Exit(3);
        const auto read = reg_get_local_machine_value(kKey, "Number", kRrfRtRegDword, 4);
        const auto write = reg_open_local_machine_key(kKey, kKeySetValue);
        std::_Exit(read && !write && write.error() == kErrorAccessDenied ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // A key folder that others could change, or a link in place of one, is not trusted.
  ::chmod(folder.c_str(), 0777);
  // Even a query-only open is refused while the folder is mode 0777.
  EXPECT_EQ(reg_open_local_machine_key(kKey, kKeyQueryValue).error(), kErrorAccessDenied);
  ::chmod(folder.c_str(), 0755);
  fs::rename(folder, folder.parent_path() / "Real");
  fs::create_directory_symlink(folder.parent_path() / "Real", folder);
  // The key folder is now a symlink to the renamed real folder; the open fails, whatever error it
  // reports.
  EXPECT_FALSE(reg_open_local_machine_key(kKey, kKeyQueryValue));
}

}  // namespace
}  // namespace zelvo::platform
