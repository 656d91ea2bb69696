// How the stand-in's pipe socket file expresses a pipe's security descriptor as a POSIX owner,
// mode and access list.
#pragma once

#include <sys/types.h>

#include <optional>

#include "platform/security.hpp"

namespace zelvo::platform {

// The owner and mode a pipe's socket file gets from a security descriptor: the owner is the
// descriptor's owner or else the SID of the first allow ACE for a user; an allow ACE for the
// owner gives the owner's bits, one for Administrators the group's (group root), one for Everyone
// the others', one for one other user an access-list entry that lets that user read and write;
// any right in the mask grants read and write. A descriptor without a DACL grants everyone.
// nullopt for what cannot be expressed (deny ACEs, a second other user, other SIDs).
struct PosixFileMode {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  std::optional<uid_t> also_user;
  friend bool operator==(const PosixFileMode&, const PosixFileMode&) = default;
};
std::optional<PosixFileMode> posix_file_mode(const SecurityDescriptor& descriptor);

}  // namespace zelvo::platform
