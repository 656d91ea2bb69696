// Fault injection points of the stand-in, for tests that simulate a crash at a given step.
#pragma once

namespace zelvo::platform::posix {

// Called by `move_file_replace` just before it renames; nullptr (the default) for none. A test
// process (typically a forked child) sets a hook that kills itself to crash at that point.
void set_before_rename_hook(void (*hook)());

}  // namespace zelvo::platform::posix
