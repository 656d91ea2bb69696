// Linux stand-in: the known folders are fixed directories under the simulated machine root; with
// no root there is no folder to name.
#include "platform/known_folders.hpp"

#include "platform/posix/machine.hpp"

namespace zelvo::platform {

std::optional<std::filesystem::path> known_folder_path(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::program_data:
      return posix::machine_path("ProgramData");
    case KnownFolder::program_files:
      return posix::machine_path("Program Files");
    case KnownFolder::program_files_x86:
      return posix::machine_path("Program Files (x86)");
  }
  return std::nullopt;
}

}  // namespace zelvo::platform
