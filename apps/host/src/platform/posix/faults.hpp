// Fault injection points of the stand-in, for tests that simulate a crash or a failure at a
// given step.
#pragma once

#include <filesystem>

namespace zelvo::platform::posix {

// Called by `move_file_replace` just before it renames; nullptr (the default) for none. A test
// process (typically a forked child) sets a hook that kills itself to crash at that point.
void set_before_rename_hook(void (*hook)());

// Called by `sync_directory` with the directory it is about to sync; nullptr (the default) for
// none. A nonzero result is an errno the sync then fails with, without syncing.
void set_directory_sync_hook(int (*hook)(const std::filesystem::path& directory));

}  // namespace zelvo::platform::posix
