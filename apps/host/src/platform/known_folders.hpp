// Known folders of the machine.
#pragma once

#include <filesystem>
#include <optional>

namespace zelvo::platform {

enum class KnownFolder {
  program_data,       // FOLDERID_ProgramData {62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}
  program_files,      // FOLDERID_ProgramFiles {905E63B6-C1BF-494E-B29C-65B732D3D21A}
  program_files_x86,  // FOLDERID_ProgramFilesX86 {7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E}
};

// `SHGetKnownFolderPath(folder, 0, nullptr)` (the buffer released with `CoTaskMemFree`): the
// folder's path, or nullopt when it cannot be obtained.
std::optional<std::filesystem::path> known_folder_path(KnownFolder folder);

}  // namespace zelvo::platform
