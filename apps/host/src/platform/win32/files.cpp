// File calls on Windows. Opens that must not follow a link at the last component use
// FILE_FLAG_OPEN_REPARSE_POINT and then refuse what they opened when it is a reparse point, a
// directory or not a disk file, as the stand-in refuses links, directories and devices.
#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The most one ReadFile or WriteFile is asked to move; callers loop for more.
constexpr std::size_t kMaxTransfer = std::numeric_limits<DWORD>::max() / 2;

FileError error_from(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return FileError::not_found;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FileError::already_exists;
    case ERROR_ACCESS_DENIED:
      return FileError::access_denied;
    case ERROR_SHARING_VIOLATION:
      return FileError::sharing_violation;
    case ERROR_CANT_ACCESS_FILE:
      return FileError::cant_access_file;
    default:
      return FileError::other;
  }
}

std::unexpected<FileError> last_error() {
  return std::unexpected(error_from(::GetLastError()));
}

HANDLE handle_of(const FileHandle& file) {
  return reinterpret_cast<HANDLE>(file.native());
}

win32::UniqueFile open(const std::filesystem::path& path, DWORD access, DWORD disposition,
                       DWORD flags) {
  if (path.empty()) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return win32::UniqueFile();
  }
  return win32::UniqueFile(::CreateFileW(win32::long_path(path).c_str(), access, kShareAll, nullptr,
                                         disposition, flags, nullptr));
}

// What was opened without following a link must be a plain disk file: a link opened as itself
// cannot be read or written through, a directory is refused as the system refuses opening one
// for data, and a device or pipe planted at the path is not a file.
FileResult<FileHandle> keep_if_plain_file(win32::UniqueFile file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return last_error();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return std::unexpected(FileError::other);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return std::unexpected(FileError::access_denied);
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::unexpected(FileError::other);
  return FileHandle(reinterpret_cast<std::intptr_t>(file.release()));
}

}  // namespace

void FileHandle::close() noexcept {
  if (native_ != kInvalid) {
    ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = kInvalid;
  }
}

FileResult<FileAttributes> query_entry_attributes(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(FileError::not_found);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(win32::long_path(path).c_str(), GetFileExInfoStandard, &data))
    return last_error();
  FileAttributes out;
  out.attributes = data.dwFileAttributes;
  out.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return out;
}

FileResult<FileAttributes> query_final_attributes(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(FileError::not_found);
  const auto file = open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!file) return last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return last_error();
  FileAttributes out;
  out.attributes = info.dwFileAttributes;
  // A console, pipe or other character device answers as a device, whatever the name says.
  const DWORD type = ::GetFileType(file.get());
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) out.attributes |= kFileAttributeDevice;
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return out;
}

FileResult<FileHandle> create_new_file(const std::filesystem::path& path) {
  // CREATE_NEW fails on any existing entry; not following a link means a dangling one is not
  // resolved to create its target.
  auto file =
      open(path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return last_error();
  return FileHandle(reinterpret_cast<std::intptr_t>(file.release()));
}

FileResult<FileHandle> open_file_for_read(const std::filesystem::path& path) {
  auto file = open(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return last_error();
  return keep_if_plain_file(std::move(file));
}

FileResult<FileHandle> open_file_for_append(const std::filesystem::path& path) {
  auto file = open(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, OPEN_ALWAYS,
                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return last_error();
  return keep_if_plain_file(std::move(file));
}

FileResult<std::size_t> read_file(const FileHandle& file, std::span<std::uint8_t> buffer) {
  DWORD done = 0;
  const auto want = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
  if (!::ReadFile(handle_of(file), buffer.data(), want, &done, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return last_error();
  }
  return static_cast<std::size_t>(done);
}

FileResult<std::size_t> write_file(const FileHandle& file, ByteView data) {
  DWORD done = 0;
  const auto want = static_cast<DWORD>(std::min(data.size(), kMaxTransfer));
  if (!::WriteFile(handle_of(file), data.data(), want, &done, nullptr)) return last_error();
  return static_cast<std::size_t>(done);
}

FileResult<void> flush_file_buffers(const FileHandle& file) {
  if (!::FlushFileBuffers(handle_of(file))) return last_error();
  return {};
}

FileResult<void> move_file_replace(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  if (from.empty() || to.empty()) return std::unexpected(FileError::not_found);
  if (!::MoveFileExW(win32::long_path(from).c_str(), win32::long_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_error();
  return {};
}

FileResult<void> delete_file(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(FileError::not_found);
  if (!::DeleteFileW(win32::long_path(path).c_str())) return last_error();
  return {};
}

FileResult<void> delete_file_clearing_read_only(const std::filesystem::path& path) {
  const auto file = open(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return last_error();
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof(basic)))
    return last_error();
  if (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return std::unexpected(FileError::access_denied);
  const DWORD original = basic.FileAttributes;
  if (original & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO cleared{};  // zero times: leave them as they are
    cleared.FileAttributes = original & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (cleared.FileAttributes == 0) cleared.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(file.get(), FileBasicInfo, &cleared, sizeof(cleared)))
      return last_error();
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                    sizeof(disposition))) {
    const DWORD error = ::GetLastError();
    // Not deleted after all: the file keeps the attribute it had.
    if (original & FILE_ATTRIBUTE_READONLY) {
      FILE_BASIC_INFO restored{};
      restored.FileAttributes = original;
      ::SetFileInformationByHandle(file.get(), FileBasicInfo, &restored, sizeof(restored));
    }
    return std::unexpected(error_from(error));
  }
  return {};
}

FileResult<void> probe_open(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(FileError::not_found);
  const auto file = open(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!file) return last_error();
  return {};
}

}  // namespace zelvo::platform
