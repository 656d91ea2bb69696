// Translation between the portable `SecurityDescriptor` and the system's own descriptors, shared
// by every Win32 call that reads or applies one (files, directories, keys, pipes).
#pragma once

#include <windows.h>

#include <optional>

#include "platform/security.hpp"
#include "platform/win32/handle.hpp"
#include "zelvo/common/bytes.hpp"

namespace zelvo::platform::win32 {

// `ConvertStringSecurityDescriptorToSecurityDescriptorW(format_sddl(descriptor), SDDL_REVISION_1)`:
// a self-relative descriptor in memory the system allocated (released with `LocalFree`), and its
// length. An invalid handle when the system refuses it.
struct NativeDescriptor {
  UniqueLocal memory;
  DWORD size = 0;
  PSECURITY_DESCRIPTOR get() const noexcept { return memory.get(); }
};
std::optional<NativeDescriptor> to_native(const SecurityDescriptor& descriptor);

// `GetSecurityDescriptorOwner`, `Group`, `Dacl`, `Control`, then every ACE with `GetAce` and its
// SID with `ConvertSidToStringSidW`. An ACE whose layout carries no plain SID after the mask
// (object and callback ACEs) keeps its type and mask with an empty SID, so any check of it fails
// closed. nullopt when the descriptor cannot be read.
std::optional<SecurityDescriptor> from_native(PSECURITY_DESCRIPTOR descriptor);

// The same for descriptor bytes of unknown origin: `size` bytes that must form a valid
// self-relative descriptor (`IsValidSecurityDescriptor`, `GetSecurityDescriptorLength`).
std::optional<SecurityDescriptor> from_self_relative(ByteView bytes);

// `ConvertSidToStringSidW`: the SID as "S-1-..." text.
std::optional<std::string> sid_text(PSID sid);

}  // namespace zelvo::platform::win32
