// Linux stand-in of file security: POSIX owners, groups and mode bits stand for owners and DACLs.
//
// The translation, in both directions, is this one table:
//
//   mode class   ACE SID                          ACE (access allowed, flags 0) mask
//   owner        sid_for_uid(st_uid)              r  -> FILE_GENERIC_READ    0x00120089
//   group        sid_for_gid(st_gid)              w  -> FILE_GENERIC_WRITE | DELETE |
//   other        Everyone "S-1-1-0"                     FILE_DELETE_CHILD     0x00130156
//                                                 x  -> FILE_GENERIC_EXECUTE 0x001200A0
//                                                 rwx -> FILE_ALL_ACCESS     0x001F01FF
//
// A class without any permission bit yields no ACE; the owner SID is the file's uid translated.
// Read and execute stay clear of the write-like rights (0x500D0156); every w brings some of them.
// Extended POSIX ACLs are not translated: a path that carries one yields no descriptor, so every
// check of it fails closed.
//
// Backwards, for a directory created with a descriptor: the owner SID gives the uid
// (Administrators stands for root), the group SID the gid, and each access-allowed ACE whose SID
// is the owner's uid, the group's gid or Everyone sets that class's bits: r from any read right,
// w from any write-like right, x from FILE_EXECUTE; GENERIC_ALL and FILE_ALL_ACCESS set all three.
// An ACE that cannot be expressed (a deny ACE, another SID) makes the creation fail rather than
// grant something else.
#include "platform/file_security.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/file_inheritance.hpp"
#include "platform/posix/machine.hpp"

namespace zelvo::platform {

namespace {

constexpr std::uint32_t kReadMask = kFileGenericRead;                     // 0x00120089
constexpr std::uint32_t kWriteMask = kFileGenericWrite | 0x10000 | 0x40;  // 0x00130156
constexpr std::uint32_t kExecuteMask = kFileGenericExecute;               // 0x001200A0
constexpr std::uint32_t kWriteLikeRights = 0x500D0156;
constexpr std::uint32_t kFileReadData = 0x1;
constexpr std::uint32_t kFileExecute = 0x20;

std::uint32_t mask_for_bits(mode_t bits) {
  if (bits == 07) return kFileAllAccess;
  std::uint32_t mask = 0;
  if (bits & 04) mask |= kReadMask;
  if (bits & 02) mask |= kWriteMask;
  if (bits & 01) mask |= kExecuteMask;
  return mask;
}

mode_t bits_for_mask(std::uint32_t mask) {
  if ((mask & kGenericAll) || (mask & kFileAllAccess) == kFileAllAccess) return 07;
  mode_t bits = 0;
  if (mask & (kFileReadData | kGenericRead)) bits |= 04;
  if (mask & kWriteLikeRights) bits |= 02;
  if (mask & (kFileExecute | kGenericExecute)) bits |= 01;
  return bits;
}

bool has_extended_acl(const std::filesystem::path& path) {
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
  if (n >= 0) return true;
  return errno != ENODATA && errno != ENOTSUP;
}

std::optional<gid_t> gid_for_sid(std::string_view sid_text) {
  if (sid_text == sid::administrators) return 0;
  constexpr std::string_view kPrefix = "S-1-22-2-";
  if (!sid_text.starts_with(kPrefix)) return std::nullopt;
  // Same digits rule as for user SIDs.
  const auto uid = posix::uid_for_sid("S-1-22-1-" + std::string(sid_text.substr(kPrefix.size())));
  if (!uid) return std::nullopt;
  return static_cast<gid_t>(*uid);
}

std::optional<uid_t> owner_uid_for_sid(std::string_view sid_text) {
  if (sid_text == sid::administrators) return 0;
  return posix::uid_for_sid(sid_text);
}

}  // namespace

std::optional<SecurityDescriptor> get_file_security(const std::filesystem::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (has_extended_acl(path)) return std::nullopt;
  SecurityDescriptor sd;
  sd.owner = posix::sid_for_uid(st.st_uid);
  std::vector<Ace> dacl;
  const std::pair<mode_t, std::string> classes[] = {
      {(st.st_mode >> 6) & 07, posix::sid_for_uid(st.st_uid)},
      {(st.st_mode >> 3) & 07, posix::sid_for_gid(st.st_gid)},
      {st.st_mode & 07, std::string(sid::everyone)},
  };
  for (const auto& [bits, sid_text] : classes) {
    if (bits != 0) dacl.push_back(Ace{kAccessAllowedAce, 0, mask_for_bits(bits), sid_text});
  }
  sd.dacl = std::move(dacl);
  return sd;
}

bool create_directory(const std::filesystem::path& path, const SecurityDescriptor& descriptor) {
  if (path.empty() || !descriptor.owner || !descriptor.dacl) return false;
  const auto uid = owner_uid_for_sid(*descriptor.owner);
  const auto gid = descriptor.group ? gid_for_sid(*descriptor.group) : std::optional<gid_t>(0);
  if (!uid || !gid) return false;
  mode_t mode = 0;
  for (const Ace& ace : *descriptor.dacl) {
    if (ace.flags & kInheritOnlyAce) continue;
    if (ace.type != kAccessAllowedAce) return false;
    const mode_t bits = bits_for_mask(ace.mask);
    if (ace.sid == posix::sid_for_uid(*uid))
      mode |= bits << 6;
    else if (ace.sid == posix::sid_for_gid(*gid))
      mode |= bits << 3;
    else if (ace.sid == sid::everyone)
      mode |= bits;
    else
      return false;
  }
  // Created with no access at all, then given its owner and mode through a handle, so the
  // directory never exists with more access than the descriptor grants.
  if (::mkdir(path.c_str(), 0) != 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool ok = fd >= 0 && ::fchown(fd, *uid, *gid) == 0 && ::fchmod(fd, mode) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) ::rmdir(path.c_str());
  return ok;
}

namespace posix {

bool inherit_security(int fd, const std::filesystem::path& directory) {
  struct stat st {};
  const auto dir = directory.empty() ? std::filesystem::path(".") : directory;
  if (::stat(dir.c_str(), &st) != 0) return false;
  return ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0 &&
         ::fchmod(fd, st.st_mode & 0666) == 0;
}

}  // namespace posix

}  // namespace zelvo::platform
