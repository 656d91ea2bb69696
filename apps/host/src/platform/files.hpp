// File system calls: metadata with and without following links, the handle-based create, open,
// read, write, flush, the replacing rename and delete, as the units' storage algorithms use them.
// Every call reports success or one `FileError`, the few system errors the units tell apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "zelvo/common/bytes.hpp"

namespace zelvo::platform {

// File attributes.
inline constexpr std::uint32_t kFileAttributeReadOnly = 0x00000001;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x00000010;
inline constexpr std::uint32_t kFileAttributeDevice = 0x00000040;
inline constexpr std::uint32_t kFileAttributeNormal = 0x00000080;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x00000400;

enum class FileError {
  not_found,          // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
  already_exists,     // ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS
  access_denied,      // ERROR_ACCESS_DENIED
  sharing_violation,  // ERROR_SHARING_VIOLATION
  cant_access_file,   // ERROR_CANT_ACCESS_FILE
  interrupted,        // the call was interrupted before it did anything; it may be repeated
  other,
};
template <class T>
using FileResult = std::expected<T, FileError>;

struct FileAttributes {
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
};

// `GetFileAttributesExW`-style metadata of the entry itself, a link not followed (a symbolic link
// or junction carries kFileAttributeReparsePoint).
FileResult<FileAttributes> query_entry_attributes(const std::filesystem::path& path);
// Metadata of what the path names, every link followed (`CreateFileW` with
// FILE_FLAG_BACKUP_SEMANTICS and `GetFileInformationByHandle`).
FileResult<FileAttributes> query_final_attributes(const std::filesystem::path& path);

// An open file; closed (`CloseHandle`) when destroyed or by `close()`.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(std::intptr_t native) : native_(native) {}
  ~FileHandle() { close(); }
  FileHandle(FileHandle&& other) noexcept : native_(other.native_) { other.native_ = kInvalid; }
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close();
      native_ = other.native_;
      other.native_ = kInvalid;
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool valid() const noexcept { return native_ != kInvalid; }
  std::intptr_t native() const noexcept { return native_; }
  void close() noexcept;

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t native_ = kInvalid;
};

// `CreateFileW(GENERIC_WRITE, FILE_SHARE_READ|WRITE|DELETE, CREATE_NEW)` with no descriptor of
// its own: the file inherits its security from the directory. Fails with already_exists when
// any entry (a link included) is at the path.
FileResult<FileHandle> create_new_file(const std::filesystem::path& path);
// `CreateFileW(GENERIC_READ, FILE_SHARE_READ|WRITE|DELETE, OPEN_EXISTING,
// FILE_FLAG_OPEN_REPARSE_POINT)`: a link at the last component is opened as itself, never
// followed, so it cannot be read through.
FileResult<FileHandle> open_file_for_read(const std::filesystem::path& path);
// `CreateFileW(FILE_APPEND_DATA, FILE_SHARE_READ|WRITE|DELETE, OPEN_ALWAYS,
// FILE_FLAG_OPEN_REPARSE_POINT)`: every write lands at the end; a created file inherits its
// security from the directory; a link at the last component is refused.
FileResult<FileHandle> open_file_for_append(const std::filesystem::path& path);

// `ReadFile`: the number of bytes read into `buffer`, 0 at the end of the file.
FileResult<std::size_t> read_file(const FileHandle& file, std::span<std::uint8_t> buffer);
// `WriteFile`: the number of bytes written, possibly fewer than given. `interrupted` means
// nothing was written and the call may be repeated.
FileResult<std::size_t> write_file(const FileHandle& file, ByteView data);
// `FlushFileBuffers`: the file's data and metadata reach the disk.
FileResult<void> flush_file_buffers(const FileHandle& file);

// `MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)`: replaces `to` in
// one step (an existing link at `to` is replaced, not followed) and returns once the rename
// itself is on the disk.
FileResult<void> move_file_replace(const std::filesystem::path& from,
                                   const std::filesystem::path& to);
// `DeleteFileW`: removes the entry (a link itself, not its target). Directories are refused.
FileResult<void> delete_file(const std::filesystem::path& path);
// Opens the entry with DELETE access, clears FILE_ATTRIBUTE_READONLY through the handle
// (`SetFileInformationByHandle` FileBasicInfo) and marks it for deletion (FileDispositionInfo).
FileResult<void> delete_file_clearing_read_only(const std::filesystem::path& path);

// `CreateFileW(0, FILE_SHARE_READ|WRITE|DELETE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS)` and
// close: whether the path names something that can be opened at all.
FileResult<void> probe_open(const std::filesystem::path& path);

}  // namespace zelvo::platform
