#include "platform/registry.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/known_folders.hpp"
#include "platform/paths.hpp"

namespace zelvo::platform {
namespace {

// A key of its own under HKLM\Software, removed with everything below it at the end.
class TestKey {
 public:
  TestKey()
      : name_("Software\\Zelvo-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
              std::to_string(::GetTickCount64())) {}
  ~TestKey() {
    const std::wstring wide(name_.begin(), name_.end());
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, wide.c_str());
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), KEY_WOW64_64KEY, 0);
  }
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

const std::uint8_t kOne[4] = {1, 0, 0, 0};

TEST(Win32Registry, CreatesOpensReadsWritesAndDeletesValues) {
  const TestKey test;
  const std::string sub = test.name() + "\\Policies\\Systém";
  EXPECT_EQ(reg_open_local_machine_key(sub, kKeyWow64_64Key | kKeyQueryValue).error(),
            kErrorFileNotFound);
  auto key = reg_create_local_machine_key(sub, kKeyWow64_64Key | kKeyQueryValue | kKeySetValue);
  ASSERT_TRUE(key);
  EXPECT_EQ(reg_query_value(*key, "SoftwareSASGeneration").error(), kErrorFileNotFound);
  EXPECT_EQ(reg_set_value(*key, "SoftwareSASGeneration", kRegDword, kOne), kErrorSuccess);
  EXPECT_EQ(reg_set_value(*key, "Hodnota ž", kRegBinary, std::vector<std::uint8_t>(300, 7)),
            kErrorSuccess);

  // Names compare ignoring case, and the reading key sees what the writing one wrote.
  auto reader = reg_open_local_machine_key(sub, kKeyWow64_64Key | kKeyQueryValue);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reg_query_value(*reader, "softwaresasgeneration"),
            (RegistryValue{kRegDword, {1, 0, 0, 0}}));
  EXPECT_EQ(reg_query_value(*reader, "Hodnota ž")->data.size(), 300u);
  EXPECT_EQ(reg_set_value(*reader, "x", kRegDword, kOne), kErrorAccessDenied);

  EXPECT_EQ(reg_get_local_machine_value(sub, "SoftwareSASGeneration",
                                        kRrfRtRegDword | kRrfSubkeyWow6464Key, 4),
            (RegistryValue{kRegDword, {1, 0, 0, 0}}));
  EXPECT_EQ(reg_get_local_machine_value(sub, "SoftwareSASGeneration", kRrfRtRegSz, 64).error(),
            kErrorUnsupportedType);
  EXPECT_EQ(reg_get_local_machine_value(sub, "Hodnota ž", kRrfRtRegBinary, 10).error(),
            kErrorMoreData);
  EXPECT_EQ(reg_get_local_machine_value(sub, "Missing", kRrfRtAny, 4).error(), kErrorFileNotFound);
  const std::uint8_t three[3] = {1, 0, 0};
  ASSERT_EQ(reg_set_value(*key, "Short", kRegDword, three), kErrorSuccess);
  EXPECT_EQ(reg_get_local_machine_value(sub, "Short", kRrfRtRegDword, 4).error(),
            kErrorInvalidData);

  EXPECT_EQ(reg_delete_value(*key, "SoftwareSASGeneration"), kErrorSuccess);
  EXPECT_EQ(reg_delete_value(*key, "SoftwareSASGeneration"), kErrorFileNotFound);
  EXPECT_EQ(reg_query_value(*reader, "SoftwareSASGeneration").error(), kErrorFileNotFound);

  EXPECT_EQ(reg_open_local_machine_key(sub, kKeyWow64_64Key | kKeyWow64_32Key).error(),
            kErrorInvalidParameter);
  EXPECT_EQ(reg_query_value(RegistryKey(), "x").error(), kErrorInvalidHandle);
  // A moved-from key is empty and the moved-to one works.
  RegistryKey moved = std::move(*key);
  EXPECT_FALSE(key->valid());
  EXPECT_EQ(reg_set_value(moved, "After move", kRegDword, kOne), kErrorSuccess);
}

TEST(Win32Folders, KnownFoldersAndTheEnvironment) {
  for (const auto folder :
       {KnownFolder::program_data, KnownFolder::program_files, KnownFolder::program_files_x86}) {
    const auto path = known_folder_path(folder);
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_TRUE(canonicalize(*path)) << path->string();
  }
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ZELVO_TEST_ŽELVA", L"hodnota — 値"));
  EXPECT_EQ(environment_variable("ZELVO_TEST_ŽELVA"), "hodnota — 値");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ZELVO_TEST_ŽELVA", std::wstring(5000, L'v').c_str()));
  EXPECT_EQ(environment_variable("ZELVO_TEST_ŽELVA"), std::string(5000, 'v'));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ZELVO_TEST_ŽELVA", nullptr));
  EXPECT_EQ(environment_variable("ZELVO_TEST_ŽELVA"), std::nullopt);
  EXPECT_EQ(environment_variable(std::string("BAD\xff", 4)), std::nullopt);
}

}  // namespace
}  // namespace zelvo::platform
