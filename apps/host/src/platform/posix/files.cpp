// Linux stand-in of the file calls. A symbolic link is a reparse point; character and block
// devices, FIFOs and sockets are devices; a file with no write bit at all is read-only. Opens
// that must not block (a FIFO planted at a path) use O_NONBLOCK and require a regular file.
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/posix/directory_sync.hpp"
#include "platform/posix/faults.hpp"
#include "platform/posix/file_inheritance.hpp"

namespace zelvo::platform {

namespace {

std::atomic<void (*)()> before_rename_hook{nullptr};

FileError error_from_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return FileError::not_found;
    case EEXIST:
      return FileError::already_exists;
    case EACCES:
    case EPERM:
      return FileError::access_denied;
    case EINTR:
      return FileError::interrupted;
    default:
      return FileError::other;
  }
}

std::unexpected<FileError> last_error() {
  return std::unexpected(error_from_errno(errno));
}

FileAttributes attributes_of(const struct stat& st) {
  FileAttributes out;
  if (S_ISLNK(st.st_mode)) out.attributes |= kFileAttributeReparsePoint;
  if (S_ISDIR(st.st_mode)) out.attributes |= kFileAttributeDirectory;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
    out.attributes |= kFileAttributeDevice;
  if ((st.st_mode & 0222) == 0) out.attributes |= kFileAttributeReadOnly;
  if (out.attributes == 0) out.attributes = kFileAttributeNormal;
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

int fd_of(const FileHandle& file) {
  return static_cast<int>(file.native());
}

// Keeps a freshly opened descriptor only when it is a regular file, in blocking mode.
FileResult<FileHandle> regular_file(int fd) {
  FileHandle handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileError::access_denied);
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError::other);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  return handle;
}

// Creates the file exclusively and gives it the directory's inherited security; on failure
// nothing is left at the path.
FileResult<FileHandle> create_exclusive(const std::filesystem::path& path, int access) {
  const int fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return last_error();
  FileHandle handle(fd);
  if (!posix::inherit_security(fd, path.parent_path())) {
    handle.close();
    ::unlink(path.c_str());
    return std::unexpected(FileError::access_denied);
  }
  return handle;
}

}  // namespace

void FileHandle::close() noexcept {
  if (native_ != kInvalid) {
    ::close(static_cast<int>(native_));
    native_ = kInvalid;
  }
}

FileResult<FileAttributes> query_entry_attributes(const std::filesystem::path& path) {
  struct stat st {};
  if (path.empty()) return std::unexpected(FileError::not_found);
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  return attributes_of(st);
}

FileResult<FileAttributes> query_final_attributes(const std::filesystem::path& path) {
  struct stat st {};
  if (path.empty()) return std::unexpected(FileError::not_found);
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return attributes_of(st);
}

FileResult<FileHandle> create_new_file(const std::filesystem::path& path) {
  return create_exclusive(path, O_WRONLY);
}

FileResult<FileHandle> open_file_for_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? std::unexpected(FileError::other) : last_error();
  return regular_file(fd);
}

FileResult<FileHandle> open_file_for_append(const std::filesystem::path& path) {
  // Open-always: create when missing, else open what is there; a creation racing with another
  // writer's falls back to opening theirs.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto created = create_exclusive(path, O_WRONLY | O_APPEND);
    if (created) return created;
    if (created.error() != FileError::already_exists) return created;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return regular_file(fd);
    if (errno != ENOENT) return errno == ELOOP ? std::unexpected(FileError::other) : last_error();
  }
  return std::unexpected(FileError::other);
}

FileResult<std::size_t> read_file(const FileHandle& file, std::span<std::uint8_t> buffer) {
  const ssize_t n = ::read(fd_of(file), buffer.data(), buffer.size());
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

FileResult<std::size_t> write_file(const FileHandle& file, ByteView data) {
  const ssize_t n = ::write(fd_of(file), data.data(), data.size());
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

FileResult<void> flush_file_buffers(const FileHandle& file) {
  if (::fsync(fd_of(file)) != 0) return last_error();
  return {};
}

FileResult<void> move_file_replace(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  if (auto hook = before_rename_hook.load()) hook();
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  // Write-through: the directory entry itself must reach the disk before the call returns.
  const auto directory = to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path();
  if (!posix::sync_directory(directory)) return last_error();
  return {};
}

FileResult<void> delete_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileError::access_denied);
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

FileResult<void> delete_file_clearing_read_only(const std::filesystem::path& path) {
  // The mode bits of a file do not stand in the way of its removal here; only the directory's do.
  return delete_file(path);
}

FileResult<void> probe_open(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(FileError::not_found);
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return last_error();
  ::close(fd);
  return {};
}

namespace posix {

void set_before_rename_hook(void (*hook)()) {
  before_rename_hook.store(hook);
}

}  // namespace posix

}  // namespace zelvo::platform
