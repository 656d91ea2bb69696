#include "platform/win32/security_descriptor.hpp"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <cstring>

#include "platform/file_security.hpp"
#include "platform/files.hpp"
#include "platform/key_storage.hpp"
#include "platform/win32/test_folder.hpp"

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;
using win32::testing::TestFolder;

// The descriptor the system builds from `sddl`, as self-relative bytes.
Bytes system_descriptor(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  ULONG size = 0;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw, &size))
    return {};
  const win32::UniqueLocal owned(raw);
  const auto* bytes = static_cast<const std::uint8_t*>(raw);
  return Bytes(bytes, bytes + size);
}

const std::string kSy(sid::local_system), kBa(sid::administrators), kWd(sid::everyone),
    kBu(sid::users);

struct Case {
  const wchar_t* sddl;
  SecurityDescriptor expected;
};

// What the system makes of SDDL (aliases, rights names, flags, the protected bit, a deny ACE, an
// empty and an absent DACL) comes back as the portable form, and goes back unchanged.
TEST(Win32SecurityDescriptor, TranslatesSystemDescriptorsBothWays) {
  const Case cases[] = {
      {L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       {kBa, kBa, std::vector{Ace{0, 3, kFileAllAccess, kSy}, Ace{0, 3, kFileAllAccess, kBa}},
        true}},
      {L"O:SYD:(D;;FW;;;WD)(A;IOID;GA;;;BU)(A;NP;0x1200a9;;;S-1-5-21-1-2-3-1001)",
       {kSy,
        {},
        std::vector{Ace{1, 0, kFileGenericWrite, kWd}, Ace{0, 0x18, kGenericAll, kBu},
                    Ace{0, 4, 0x1200A9, "S-1-5-21-1-2-3-1001"}},
        false}},
      {L"O:BAD:", {kBa, {}, std::vector<Ace>{}, false}},
      {L"O:SY", {kSy, {}, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    const Bytes bytes = system_descriptor(c.sddl);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(descriptor_from_property(bytes), c.expected);
    const Bytes ours = descriptor_property(c.expected);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(descriptor_from_property(ours), c.expected);
  }
}

TEST(Win32SecurityDescriptor, RefusesBytesThatAreNoWholeDescriptor) {
  const Bytes whole = system_descriptor(L"O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
  ASSERT_GT(whole.size(), 20u);
  for (std::size_t size = 0; size < whole.size(); ++size)
    EXPECT_FALSE(descriptor_from_property(ByteView(whole).first(size))) << size;
  Bytes wrong_revision = whole;
  wrong_revision[0] = 2;
  EXPECT_FALSE(descriptor_from_property(wrong_revision));
  Bytes owner_outside = whole;
  owner_outside[4] = 0xF0;
  EXPECT_FALSE(descriptor_from_property(owner_outside));
  // An ACL claiming more ACEs than it holds.
  Bytes more_aces = whole;
  const std::size_t dacl = more_aces[16] | more_aces[17] << 8;
  ASSERT_GT(dacl, 0u);
  more_aces[dacl + 4] += 1;
  EXPECT_FALSE(descriptor_from_property(more_aces));
  // Nothing a portable descriptor cannot say reaches the system.
  EXPECT_TRUE(descriptor_property({kSy, {}, std::vector{Ace{2, 0, 1, kSy}}, false}).empty());
  EXPECT_TRUE(descriptor_property({kSy, {}, std::vector{Ace{0, 0x40, 1, kSy}}, false}).empty());
  EXPECT_TRUE(descriptor_property({"SY", {}, std::nullopt, false}).empty());
}

// An object ACE has no plain SID after its mask: it keeps its type and an empty SID, so a check
// that expects allowed or denied ACEs only refuses it.
TEST(Win32SecurityDescriptor, ObjectAcesKeepTheirTypeAndNoSid) {
  BOOL defaulted = FALSE;
  PSID everyone = nullptr;
  const Bytes everyone_sd = system_descriptor(L"O:WD");
  ASSERT_TRUE(::GetSecurityDescriptorOwner(const_cast<std::uint8_t*>(everyone_sd.data()), &everyone,
                                           &defaulted));
  alignas(8) std::uint8_t acl_memory[256] = {};
  auto* acl = reinterpret_cast<PACL>(acl_memory);
  GUID object_type = {0xab721a53, 0x1e2f, 0x11d0, {0x98, 0x19, 0x00, 0xaa, 0x00, 0x40, 0x52, 0x9b}};
  ASSERT_TRUE(::InitializeAcl(acl, sizeof(acl_memory), ACL_REVISION_DS));
  // Laid out by hand (header, mask, flags, object type, SID), as a directory service writes it.
  std::uint8_t object_ace[64] = {};
  const DWORD sid_size = ::GetLengthSid(everyone);
  const auto ace_size = static_cast<WORD>(4 + 4 + 4 + sizeof(GUID) + sid_size);
  ACE_HEADER header{ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, ace_size};
  const DWORD mask = 0x100, present = ACE_OBJECT_TYPE_PRESENT;
  std::memcpy(object_ace, &header, 4);
  std::memcpy(object_ace + 4, &mask, 4);
  std::memcpy(object_ace + 8, &present, 4);
  std::memcpy(object_ace + 12, &object_type, sizeof(GUID));
  std::memcpy(object_ace + 12 + sizeof(GUID), everyone, sid_size);
  ASSERT_TRUE(::AddAce(acl, ACL_REVISION_DS, MAXDWORD, object_ace, ace_size));
  ASSERT_TRUE(::AddAccessAllowedAce(acl, ACL_REVISION_DS, kFileAllAccess, everyone));
  SECURITY_DESCRIPTOR absolute{};
  ASSERT_TRUE(::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&absolute, everyone, FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE));
  const auto sd = win32::from_native(&absolute);
  ASSERT_TRUE(sd && sd->dacl && sd->dacl->size() == 2);
  EXPECT_EQ((*sd->dacl)[0], (Ace{ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, 0x100, ""}));
  EXPECT_EQ((*sd->dacl)[1], (Ace{0, 0, kFileAllAccess, kWd}));
}

// Wine keeps no descriptor on files: it answers from the Unix owner and mode.
TEST(Win32SecurityDescriptor, FileDescriptorReadBack_NeedsStoredFileSecurity_NotInWine) {
  if (win32::testing::running_under_wine())
    GTEST_SKIP() << "Wine does not store the security descriptors set on files";
  const TestFolder folder;
  const fs::path path = folder.path() / L"dacl-ž.txt";
  ASSERT_TRUE(create_new_file(path));
  const Bytes bytes = system_descriptor(L"O:BAD:P(A;;FA;;;SY)(D;;FW;;;WD)(A;;0x1200a9;;;BU)");
  ASSERT_FALSE(bytes.empty());
  auto* sd = const_cast<std::uint8_t*>(bytes.data());
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(::GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  std::wstring name = path.native();
  ASSERT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                        PROTECTED_DACL_SECURITY_INFORMATION,
                                    owner, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  const SecurityDescriptor expected{
      kBa,
      {},
      std::vector{Ace{0, 0, kFileAllAccess, kSy}, Ace{1, 0, kFileGenericWrite, kWd},
                  Ace{0, 0, 0x1200A9, kBu}},
      true};
  EXPECT_EQ(get_file_security(path), expected);

  const auto directory = parse_sddl("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(directory);
  ASSERT_TRUE(create_directory(folder.path() / L"data", *directory));
  auto read = get_file_security(folder.path() / L"data");
  ASSERT_TRUE(read);
  read->group.reset();
  auto without_group = *directory;
  without_group.group.reset();
  EXPECT_EQ(*read, without_group);
}

}  // namespace
}  // namespace zelvo::platform
