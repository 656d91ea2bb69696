// Making new directory entries durable. A file linked or renamed into a directory is only sure to
// be there after a crash once the directory itself has been synced: the file's own fsync covers
// its data, not its name.
#pragma once

#include <filesystem>

namespace zelvo::platform::posix {

// Syncs `directory`. False with errno set when it cannot be opened or synced.
bool sync_directory(const std::filesystem::path& directory);
// The same for a directory already open as `directory_fd`.
bool sync_directory(int directory_fd);

}  // namespace zelvo::platform::posix
