// Security descriptors as the units see them: an owner SID text, an optional group, and a DACL
// as a list of ACEs (type, flags, mask, SID text). This is what `GetNamedSecurityInfoW`, `GetAce`
// and `ConvertSidToStringSidW` yield on Windows, and what the stand-in translates POSIX owners and
// modes into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::platform {

namespace sid {
inline constexpr std::string_view local_system = "S-1-5-18";
inline constexpr std::string_view local_service = "S-1-5-19";
inline constexpr std::string_view administrators = "S-1-5-32-544";
inline constexpr std::string_view users = "S-1-5-32-545";
inline constexpr std::string_view authenticated_users = "S-1-5-11";
inline constexpr std::string_view everyone = "S-1-1-0";
inline constexpr std::string_view trusted_installer =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}  // namespace sid

// ACE types and flags.
inline constexpr std::uint8_t kAccessAllowedAce = 0;
inline constexpr std::uint8_t kAccessDeniedAce = 1;
inline constexpr std::uint8_t kSystemAuditAce = 2;
inline constexpr std::uint8_t kObjectInheritAce = 0x01;
inline constexpr std::uint8_t kContainerInheritAce = 0x02;
inline constexpr std::uint8_t kNoPropagateInheritAce = 0x04;
inline constexpr std::uint8_t kInheritOnlyAce = 0x08;
inline constexpr std::uint8_t kInheritedAce = 0x10;

// Access rights.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kFileAllAccess = 0x001F01FF;
inline constexpr std::uint32_t kFileGenericRead = 0x00120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x00120116;
inline constexpr std::uint32_t kFileGenericExecute = 0x001200A0;

struct Ace {
  std::uint8_t type = kAccessAllowedAce;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;
  friend bool operator==(const Ace&, const Ace&) = default;
};

struct SecurityDescriptor {
  std::optional<std::string> owner;  // nullopt: no owner
  std::optional<std::string> group;
  // nullopt: no DACL at all (a NULL DACL grants everyone everything); an empty list denies all.
  std::optional<std::vector<Ace>> dacl;
  bool dacl_protected = false;
  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// `ConvertStringSecurityDescriptorToSecurityDescriptorW` (revision 1) for the SDDL this system
// writes: "O:", "G:" and "D:" sections; "P" on the DACL; ACEs "(A|D;flags;rights;;;sid)" with the
// flags OI, CI, NP, IO, ID, the rights FA, GA, GR, GW, GX, FR, FW, FX or a 0x hex mask, and SIDs
// as S-1-... text or the aliases SY, LS, BA, BU, AU, WD. Anything else: nullopt.
std::optional<SecurityDescriptor> parse_sddl(std::string_view sddl);

// The descriptor as SDDL with explicit SIDs and 0x hex masks, so that nothing depends on how a
// reader spells aliases or rights: what `parse_sddl` reads back. nullopt for an ACE type other
// than allow or deny, an ACE flag outside OI, CI, NP, IO, ID, or an ACE SID not in S-1- form.
std::optional<std::string> format_sddl(const SecurityDescriptor& descriptor);

}  // namespace zelvo::platform
