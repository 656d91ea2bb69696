#include "platform/known_folders.hpp"

#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

namespace zelvo::platform {

namespace {

// The folder identifiers, spelled here so that no GUID library has to be linked.
constexpr GUID kProgramData = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
constexpr GUID kProgramFiles = {
    0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};
constexpr GUID kProgramFilesX86 = {
    0x7C5A40EF, 0xA0FB, 0x4BFC, {0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E}};

}  // namespace

std::optional<std::filesystem::path> known_folder_path(KnownFolder folder) {
  const GUID* id = nullptr;
  switch (folder) {
    case KnownFolder::program_data:
      id = &kProgramData;
      break;
    case KnownFolder::program_files:
      id = &kProgramFiles;
      break;
    case KnownFolder::program_files_x86:
      id = &kProgramFilesX86;
      break;
  }
  if (id == nullptr) return std::nullopt;
  PWSTR text = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(*id, 0, nullptr, &text);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(result) && text != nullptr && text[0] != L'\0')
    out = std::filesystem::path(std::wstring(text));
  ::CoTaskMemFree(text);  // also on failure, as the call's contract asks
  return out;
}

}  // namespace zelvo::platform
