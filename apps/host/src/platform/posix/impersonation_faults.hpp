// Fault injection for the impersonation stand-in, for tests of what follows a failed revert.
#pragma once

namespace zelvo::platform::posix {

// While set, `revert_to_self` fails and leaves the thread impersonating.
void set_revert_to_self_fails(bool fails);

}  // namespace zelvo::platform::posix
