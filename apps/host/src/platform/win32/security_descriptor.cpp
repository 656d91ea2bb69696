#include "platform/win32/security_descriptor.hpp"

#include <sddl.h>

#include <cstring>
#include <vector>

#include "platform/win32/wide.hpp"

namespace zelvo::platform::win32 {

namespace {

std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The self-relative layout, checked against the buffer before any system call reads it: the
// header, and every part it points at lying inside the bytes given.
bool self_relative_layout_ok(ByteView bytes) {
  constexpr std::size_t kHeader = 20;
  if (bytes.size() < kHeader || bytes[0] != SECURITY_DESCRIPTOR_REVISION) return false;
  const std::uint16_t control = read_u16(bytes.data() + 2);
  if ((control & SE_SELF_RELATIVE) == 0) return false;
  auto sid_ok = [&](std::uint32_t offset) {
    if (offset == 0) return true;
    if (offset < kHeader || offset > bytes.size() - 8) return false;
    const std::size_t length = 8 + 4 * static_cast<std::size_t>(bytes[offset + 1]);
    return length <= bytes.size() - offset;
  };
  auto acl_ok = [&](std::uint32_t offset) {
    if (offset == 0) return true;
    if (offset < kHeader || offset > bytes.size() - 8) return false;
    const std::size_t size = read_u16(bytes.data() + offset + 2);
    if (size < 8 || size > bytes.size() - offset) return false;
    // Every ACE inside the ACL's own size, so walking them never leaves the buffer.
    const std::size_t count = read_u16(bytes.data() + offset + 4);
    std::size_t at = 8;
    for (std::size_t i = 0; i < count; ++i) {
      if (size - at < 8) return false;
      const std::size_t ace_size = read_u16(bytes.data() + offset + at + 2);
      if (ace_size < 8 || ace_size > size - at) return false;
      at += ace_size;
    }
    return true;
  };
  return sid_ok(read_u32(bytes.data() + 4)) && sid_ok(read_u32(bytes.data() + 8)) &&
         acl_ok(read_u32(bytes.data() + 12)) && acl_ok(read_u32(bytes.data() + 16));
}

}  // namespace

std::optional<std::string> sid_text(PSID sid) {
  if (sid == nullptr || !::IsValidSid(sid)) return std::nullopt;
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  const UniqueLocal owned(text);
  auto utf8 = to_utf8(text);
  if (!utf8) return std::nullopt;
  return std::move(*utf8);
}

std::optional<NativeDescriptor> to_native(const SecurityDescriptor& descriptor) {
  const auto sddl = format_sddl(descriptor);
  if (!sddl || sddl->empty()) return std::nullopt;
  const auto wide = to_wide(*sddl);
  if (!wide) return std::nullopt;
  PSECURITY_DESCRIPTOR raw = nullptr;
  ULONG size = 0;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide->c_str(), SDDL_REVISION_1, &raw,
                                                              &size))
    return std::nullopt;
  NativeDescriptor out;
  out.memory.reset(raw);
  out.size = size;
  // The system must have understood exactly what was asked; anything it read differently is
  // refused rather than applied.
  if (from_native(out.get()) != descriptor) return std::nullopt;
  return out;
}

std::optional<SecurityDescriptor> from_native(PSECURITY_DESCRIPTOR descriptor) {
  if (descriptor == nullptr || !::IsValidSecurityDescriptor(descriptor)) return std::nullopt;
  SecurityDescriptor out;
  BOOL defaulted = FALSE;

  PSID owner = nullptr;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) return std::nullopt;
  if (owner != nullptr) {
    out.owner = sid_text(owner);
    if (!out.owner) return std::nullopt;
  }
  PSID group = nullptr;
  if (!::GetSecurityDescriptorGroup(descriptor, &group, &defaulted)) return std::nullopt;
  if (group != nullptr) {
    out.group = sid_text(group);
    if (!out.group) return std::nullopt;
  }

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision)) return std::nullopt;
  BOOL present = FALSE;
  PACL acl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted)) return std::nullopt;
  if (!present || acl == nullptr) return out;  // no DACL: everyone is granted everything
  out.dacl_protected = (control & SE_DACL_PROTECTED) != 0;

  ACL_SIZE_INFORMATION info{};
  if (!::GetAclInformation(acl, &info, sizeof(info), AclSizeInformation)) return std::nullopt;
  std::vector<Ace> aces;
  aces.reserve(info.AceCount);
  for (DWORD i = 0; i < info.AceCount; ++i) {
    LPVOID raw = nullptr;
    if (!::GetAce(acl, i, &raw)) return std::nullopt;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if (header->AceSize < sizeof(ACE_HEADER) + sizeof(ACCESS_MASK)) return std::nullopt;
    Ace ace;
    ace.type = header->AceType;
    ace.flags = header->AceFlags;
    std::memcpy(&ace.mask, static_cast<const std::uint8_t*>(raw) + sizeof(ACE_HEADER),
                sizeof(ACCESS_MASK));
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE || ace.type == ACCESS_DENIED_ACE_TYPE) {
      auto* plain = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      const PSID sid = &plain->SidStart;
      const std::size_t room = header->AceSize - offsetof(ACCESS_ALLOWED_ACE, SidStart);
      if (room < 8 || !::IsValidSid(sid) || ::GetLengthSid(sid) > room) return std::nullopt;
      auto text = sid_text(sid);
      if (!text) return std::nullopt;
      ace.sid = std::move(*text);
    }
    aces.push_back(std::move(ace));
  }
  out.dacl = std::move(aces);
  return out;
}

std::optional<SecurityDescriptor> from_self_relative(ByteView bytes) {
  if (!self_relative_layout_ok(bytes)) return std::nullopt;
  // A copy with the alignment the system's structures expect.
  std::vector<std::uint64_t> aligned((bytes.size() + 7) / 8);
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  PSECURITY_DESCRIPTOR descriptor = aligned.data();
  if (!::IsValidSecurityDescriptor(descriptor) ||
      ::GetSecurityDescriptorLength(descriptor) > bytes.size())
    return std::nullopt;
  return from_native(descriptor);
}

}  // namespace zelvo::platform::win32
