// How the stand-in gives a newly created file the security it inherits from its directory.
#pragma once

#include <filesystem>

namespace zelvo::platform::posix {

// A file created in a directory inherits the directory's inheritable ACEs. Here: the file keeps
// its creator as owner, takes the directory's group, and the directory's read and write bits
// (execute dropped). False when that cannot be applied.
bool inherit_security(int fd, const std::filesystem::path& directory);

}  // namespace zelvo::platform::posix
