// The machine data directory (ProgramData\Zelvo\MachineHost) and the protected files in it: sealed
// in machine scope, replaced atomically, and checked on every use so that nobody outside
// LocalSystem, the Administrators and TrustedInstaller can have planted or altered anything.
// Every failure here is "machine_storage_protection_required".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/security.hpp"
#include "zelvo/common/bytes.hpp"
#include "zelvo/common/error.hpp"

namespace zelvo::machine_store {

// The protected files and the sizes accepted when they are read.
inline constexpr std::string_view kRegistrationFile = "registration.dpapi";
inline constexpr std::size_t kRegistrationSizeLimit = 16384;
inline constexpr std::string_view kPeerTrustFile = "peer-trust.dpapi";
inline constexpr std::size_t kPeerTrustSizeLimit = 65536;

// The descriptor every directory level is created with: owner and group Administrators, a
// protected DACL with full access, inherited by files and subdirectories, for LocalSystem and
// the Administrators.
inline constexpr std::string_view kDirectorySddl = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// GENERIC_ALL | GENERIC_WRITE | WRITE_OWNER | WRITE_DAC | DELETE | FILE_WRITE_ATTRIBUTES |
// FILE_DELETE_CHILD | FILE_WRITE_EA | FILE_APPEND_DATA | FILE_WRITE_DATA.
inline constexpr std::uint32_t kWriteLikeRights = 0x500D0156;

// Creates ProgramData\Zelvo\MachineHost where missing and verifies every level; returns its path.
Result<std::filesystem::path> ensure_machine_data_directory();

// full: every access-allowed ACE must name a trusted SID. write: only those that grant a
// write-like right must.
enum class ProtectionCheck { full, write };
// The owner and DACL of what `path` names must pass `check_descriptor`.
Status verify_storage_protection(const std::filesystem::path& path, ProtectionCheck mode);
// The rules themselves, on a descriptor: a trusted owner (LocalSystem, Administrators,
// TrustedInstaller); a DACL present (an empty one passes); inherit-only ACEs skipped; deny ACEs
// pass; allowed ACEs as `mode` says; any other ACE type fails.
Status check_descriptor(const platform::SecurityDescriptor& descriptor, ProtectionCheck mode);
bool is_trusted_sid(std::string_view sid_text);

// Whether the entry itself (not followed) is a reparse point; an entry that cannot be examined,
// a missing one included, is an error.
Result<bool> is_reparse_point(const std::filesystem::path& path);

// Seals `plaintext` and replaces the named file in the machine data directory in one rename; a
// failure leaves the previous file as it was. The caller wipes its plaintext afterwards.
Status write_protected_file(std::string_view file_name, ByteView plaintext);
// The size a protected file holding `plaintext` would have once sealed, so that a caller can
// refuse, before replacing anything, a record too large to be read back.
Result<std::size_t> sealed_file_size(ByteView plaintext);
// The unsealed contents of the named file; a missing file, an empty one, or one larger than
// `size_limit` bytes is refused before unsealing. The caller wipes the plaintext after parsing.
Result<SecretBytes> read_protected_file(std::string_view file_name, std::size_t size_limit);
// Removes the named file; a file that is not there counts as removed.
Status remove_protected_file(std::string_view file_name);
// Whether the named file is present (opened, or held open by someone else), so the caller can
// choose between loading and creating it.
Result<bool> protected_file_exists(std::string_view file_name);

}  // namespace zelvo::machine_store
