/*
 * Tests the policy functions against a simulated machine. A table-driven test runs check, ensure,
 * read and check again over each stored form of the value. The other two tests show that an
 * unrequested ensure leaves the machine alone and that an unelevated process is refused.
 */
#include "sas/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sas/sas_test_support.hpp"

namespace zelvo::sas {
namespace {

using machine_store::testing::TestMachine;
using platform::RegistryValue;

// Little-endian bytes, for example le32(2) gives {2,0,0,0}.
std::vector<std::uint8_t> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

TEST(SecureAttentionPolicy, CheckAndEnsureOnEachValue) {
  struct Case {
    const char* name;
    std::optional<RegistryValue> stored;  // nullopt: no value
    bool key_exists;
    bool allowed;
    bool ensure_passes;
    std::optional<RegistryValue> after_ensure;
  };
  const RegistryValue one{platform::kRegDword, le32(1)};
  const auto unchanged = [](const RegistryValue& v) { return std::optional<RegistryValue>(v); };
  const RegistryValue two{platform::kRegDword, le32(2)};
  const RegistryValue three{platform::kRegDword, le32(3)};
  const RegistryValue zero{platform::kRegDword, le32(0)};
  // This value has 4 bytes but the string type, so it is refused on type alone.
  const RegistryValue text{platform::kRegSz, {'1', 0, 0, 0}};
  // This value has the DWORD type but 8 bytes, so it is refused on size alone.
  const RegistryValue wide{platform::kRegDword, {1, 0, 0, 0, 0, 0, 0, 0}};
  const RegistryValue qword{platform::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0}};
  // This value has the right bytes but the binary type.
  const RegistryValue binary{platform::kRegBinary, le32(1)};
  // The fields are: name, stored value, key exists, check passes, ensure passes, value after
  // ensure. Refused values must survive ensure unchanged, and both missing cases end as REG_DWORD
  // 1.
  const Case cases[] = {
      {"1", one, true, true, true, unchanged(one)},
      {"3", three, true, true, true, unchanged(three)},
      {"2", two, true, false, false, unchanged(two)},
      {"0", zero, true, false, false, unchanged(zero)},
      {"string", text, true, false, false, unchanged(text)},
      {"dword of 8 bytes", wide, true, false, false, unchanged(wide)},
      {"qword", qword, true, false, false, unchanged(qword)},
      {"binary", binary, true, false, false, unchanged(binary)},
      {"missing value", std::nullopt, true, false, true, one},
      {"missing key", std::nullopt, false, false, true, one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh machine, so no value carries over from one case to the next.
    const TestMachine machine;
    if (c.key_exists) {
      ASSERT_TRUE(platform::reg_create_local_machine_key(kPolicyKey, platform::kKeyQueryValue));
    }
    if (c.stored) {
      ASSERT_TRUE(testing::set_policy(c.stored->type, c.stored->data));
    }

    const auto checked = check_secure_attention_policy();
    EXPECT_EQ(checked ? "" : checked.error().code(), c.allowed ? "" : code::sas_policy_required);

    const auto ensured = ensure_secure_attention_policy(true);
    EXPECT_EQ(ensured ? "" : ensured.error().code(),
              c.ensure_passes ? "" : code::machine_secure_attention_policy_blocked);
    EXPECT_EQ(read_secure_attention_policy().value(), c.after_ensure);
    // After ensure, the policy check must agree with ensure's own outcome.
    EXPECT_EQ(check_secure_attention_policy().has_value(), c.ensure_passes);
  }
}

TEST(SecureAttentionPolicy, NotRequestedTouchesNothing) {
  const TestMachine machine;
  EXPECT_TRUE(ensure_secure_attention_policy(false));
  // With ensure not requested, no registry storage is created under the machine root.
  EXPECT_FALSE(std::filesystem::exists(machine.root() / "system" / "registry"));
  // A forbidding value of 2 is still intact after an unrequested ensure.
  ASSERT_TRUE(testing::set_policy_dword(2));
  EXPECT_TRUE(ensure_secure_attention_policy(false));
  EXPECT_EQ(read_secure_attention_policy().value()->data, le32(2));
}

TEST(SecureAttentionPolicy, EnsureNeedsAnElevatedProcess) {
  const TestMachine machine;
  // The child drops to uid 1000 with the saved uid kept as 0. It exits with 3 if the switch fails
  // and with 0 only when ensure is refused with `machine_admin_required`.
  EXPECT_EXIT(
      {
        if (::setresuid(1000, 1000, 0) != 0) std::_Exit(3);
        const auto ensured = ensure_secure_attention_policy(true);
        std::_Exit(!ensured && ensured.error() == code::machine_admin_required ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Back in the parent, nothing was written by the refused child.
  EXPECT_FALSE(read_secure_attention_policy().value());
}

}  // namespace
}  // namespace zelvo::sas
