// Registry stand-in: HKLM under `system/registry/HKLM/` of the simulated machine (see
// registry.hpp for the layout). Every folder is opened one component at a time without following
// links and must be a root-owned directory that neither group nor others may write, so a key can
// only be changed by LocalSystem, as the policy keys are on Windows.
#include "platform/registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/posix/machine.hpp"
#include "platform/posix/unique_fd.hpp"

namespace zelvo::platform {

namespace {

using posix::UniqueFd;

constexpr std::string_view kHklmFolder = "system/registry/HKLM";
// Value files are named '=' plus the value name, so they never clash with key folders, whose names
// may not start with '='.
constexpr char kValuePrefix = '=';
// Longer key names, value names and values than Windows allows are refused.
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;
// The 4-byte type header plus up to 1 MiB of data.
constexpr std::size_t kMaxValueFile = 4 + 1024 * 1024;

// Only A to Z are folded, so other letters that differ only in case still differ.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A leading '.' is refused, which excludes ".", ".." and the ".tmp-" files of reg_set_value.
bool key_name_ok(std::string_view name) {
  return !name.empty() && name.size() <= kMaxKeyName && name.front() != '.' &&
         name.front() != kValuePrefix && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// An empty name is allowed and maps to the file named just "=".
bool value_name_ok(std::string_view name) {
  return name.size() <= kMaxValueName && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::uint32_t error_from_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case ELOOP:
      return kErrorAccessDenied;
    default:
      return kErrorRegistryIo;
  }
}

// Key folders, like the system folders above them, are root's alone.
bool sound_key_folder(int fd) {
  struct stat st {};
  // 022 are the group and others write bits, and both must be clear.
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// The name of the entry in `dir` equal to `name` ignoring ASCII case, if there is one.
std::optional<std::string> find_entry(int dir, std::string_view name) {
  // "." is reopened because closedir closes the descriptor that fdopendir took, and the caller's
  // descriptor must stay open.
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::nullopt;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view entry_name(entry->d_name);
    // An exact match wins and ends the scan; otherwise the first case-insensitive match in readdir
    // order is kept. E.g. with "Foo" and "foo" present, asking for "foo" gives "foo".
    if (entry_name == name) {
      found = std::string(entry_name);
      break;
    }
    if (!found && equal_ignoring_ascii_case(entry_name, name)) found = std::string(entry_name);
  }
  ::closedir(d);
  return found;
}

bool may_write(int fd) {
  // AT_EACCESS checks with the effective ids.
  return ::faccessat(fd, ".", W_OK, AT_EACCESS) == 0;
}

// Opens (and with `create` makes) the key folder of `sub_key`, checking the access asked for.
RegistryResult<RegistryKey> open_key(std::string_view sub_key, std::uint32_t access, bool create) {
  // Asking for both views is refused; either one alone is accepted and has no further effect here.
  if ((access & kKeyWow64_64Key) != 0 && (access & kKeyWow64_32Key) != 0)
    return std::unexpected(kErrorInvalidParameter);
  UniqueFd current = posix::open_system_directory(kHklmFolder, 0755, create);
  if (!current.valid()) return std::unexpected(error_from_errno(errno));
  std::size_t start = 0;
  // sub_key is split at '\'. An empty sub_key opens the HKLM folder itself, and a leading or
  // doubled '\' gives an empty name, which key_name_ok refuses.
  while (start < sub_key.size()) {
    std::size_t end = sub_key.find('\\', start);
    if (end == std::string_view::npos) end = sub_key.size();
    const std::string_view name = sub_key.substr(start, end - start);
    if (!key_name_ok(name)) return std::unexpected(kErrorInvalidName);
    // An existing key keeps its on-disk spelling.
    auto existing = find_entry(current.get(), name);
    if (!existing) {
      if (!create) return std::unexpected(kErrorFileNotFound);
      const std::string made(name);
      // Made with no access at all and opened up once open, so its mode never depends on umask.
      if (::mkdirat(current.get(), made.c_str(), 0) != 0 && errno != EEXIST)
        return std::unexpected(error_from_errno(errno));
      UniqueFd fresh(
          ::openat(current.get(), made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fresh.valid()) return std::unexpected(error_from_errno(errno));
      struct stat st {};
      // Only a folder still at mode 0 is opened up, and sound_key_folder below checks the result
      // either way.
      if (::fstat(fresh.get(), &st) == 0 && (st.st_mode & 07777) == 0 &&
          ::fchmod(fresh.get(), 0755) != 0)
        return std::unexpected(error_from_errno(errno));
      existing = made;
    }
    // O_NOFOLLOW makes a symlinked component fail with ELOOP, which maps to access denied.
    UniqueFd next(::openat(current.get(), existing->c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::unexpected(error_from_errno(errno));
    if (!sound_key_folder(next.get())) return std::unexpected(kErrorAccessDenied);
    current = std::move(next);
    start = end + 1;
    // For "A\" the first pass ends at 1 and start becomes 2, equal to the size, so the trailing
    // '\' gives an invalid name.
    if (end == sub_key.size()) break;
    if (start == sub_key.size()) return std::unexpected(kErrorInvalidName);  // trailing '\'
  }
  // Write permission on the folder is checked only when setting values or creating subkeys is
  // asked for.
  if ((access & (kKeySetValue | kKeyCreateSubKey)) != 0 && !may_write(current.get()))
    return std::unexpected(kErrorAccessDenied);
  // The RegistryKey takes ownership of the descriptor.
  return RegistryKey(current.release(), access);
}

// Reads a value file: the type, then the data.
RegistryResult<RegistryValue> read_value_file(int dir, const std::string& file) {
  // O_NONBLOCK keeps opening a FIFO from hanging, and the S_ISREG check then refuses it.
  UniqueFd fd(::openat(dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(error_from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_size < 4 ||
      static_cast<std::size_t>(st.st_size) > kMaxValueFile)
    return std::unexpected(kErrorRegistryIo);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes before the expected size counts as an I/O error.
    if (n <= 0) return std::unexpected(kErrorRegistryIo);
    got += static_cast<std::size_t>(n);
  }
  RegistryValue value;
  // The type is little-endian, e.g. bytes 04 00 00 00 give 4.
  value.type = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
               static_cast<std::uint32_t>(bytes[2]) << 16 |
               static_cast<std::uint32_t>(bytes[3]) << 24;
  value.data.assign(bytes.begin() + 4, bytes.end());
  return value;
}

int fd_of(const RegistryKey& key) {
  return static_cast<int>(key.native());
}

std::uint32_t type_restriction_bit(std::uint32_t type) {
  // Types 0 to 7 map to 1 << type, e.g. type 4 gives 0x10, and QWORD has its own flag. Any other
  // type gets no bit, so every restriction refuses it.
  if (type <= 7) return 1u << type;
  if (type == kRegQword) return kRrfRtRegQword;
  return 0;
}

}  // namespace

RegistryKey::~RegistryKey() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : native_(std::exchange(other.native_, -1)), access_(other.access_) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = std::exchange(other.native_, -1);
    access_ = other.access_;
  }
  return *this;
}

RegistryResult<RegistryKey> reg_open_local_machine_key(std::string_view sub_key,
                                                       std::uint32_t access) {
  return open_key(sub_key, access, false);
}

RegistryResult<RegistryKey> reg_create_local_machine_key(std::string_view sub_key,
                                                         std::uint32_t access) {
  return open_key(sub_key, access, true);
}

RegistryResult<RegistryValue> reg_query_value(const RegistryKey& key, std::string_view name) {
  if (!key.valid()) return std::unexpected(kErrorInvalidHandle);
  if ((key.access() & kKeyQueryValue) == 0) return std::unexpected(kErrorAccessDenied);
  // A bad value name reads as not found here, whereas reg_set_value reports it as an invalid name.
  if (!value_name_ok(name)) return std::unexpected(kErrorFileNotFound);
  const auto file = find_entry(fd_of(key), std::string(1, kValuePrefix) + std::string(name));
  if (!file) return std::unexpected(kErrorFileNotFound);
  return read_value_file(fd_of(key), *file);
}

std::uint32_t reg_set_value(const RegistryKey& key, std::string_view name, std::uint32_t type,
                            std::span<const std::uint8_t> data) {
  if (!key.valid()) return kErrorInvalidHandle;
  if ((key.access() & kKeySetValue) == 0) return kErrorAccessDenied;
  if (!value_name_ok(name)) return kErrorInvalidName;
  if (data.size() + 4 > kMaxValueFile) return kErrorInvalidParameter;
  const std::string wanted = std::string(1, kValuePrefix) + std::string(name);
  // A value matched ignoring case is overwritten under its existing spelling.
  const std::string target = find_entry(fd_of(key), wanted).value_or(wanted);

  // The new content goes to a temporary file first and replaces the value in one rename.
  static std::atomic<unsigned> counter{0};
  // The pid and the counter keep temporary names distinct across threads and processes, and O_EXCL
  // fails rather than reuse an existing file.
  const std::string temp =
      ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  UniqueFd fd(::openat(fd_of(key), temp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return error_from_errno(errno);
  std::vector<std::uint8_t> bytes{
      static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8),
      static_cast<std::uint8_t>(type >> 16), static_cast<std::uint8_t>(type >> 24)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  // The file gets 0644 whatever the umask is.
  bool ok = ::fchmod(fd.get(), 0644) == 0;
  std::size_t put = 0;
  while (ok && put < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) put += static_cast<std::size_t>(n);
  }
  // fsync before the rename makes sure the renamed file already holds the data, and the folder
  // fsync afterwards makes the rename itself durable.
  ok = ok && ::fsync(fd.get()) == 0;
  fd.reset();
  // On any failure the temporary file is removed and the old value stays as it was.
  if (!ok || ::renameat(fd_of(key), temp.c_str(), fd_of(key), target.c_str()) != 0) {
    ::unlinkat(fd_of(key), temp.c_str(), 0);
    return kErrorRegistryIo;
  }
  ::fsync(fd_of(key));
  return kErrorSuccess;
}

std::uint32_t reg_delete_value(const RegistryKey& key, std::string_view name) {
  if (!key.valid()) return kErrorInvalidHandle;
  if ((key.access() & kKeySetValue) == 0) return kErrorAccessDenied;
  if (!value_name_ok(name)) return kErrorFileNotFound;
  const auto file = find_entry(fd_of(key), std::string(1, kValuePrefix) + std::string(name));
  if (!file) return kErrorFileNotFound;
  if (::unlinkat(fd_of(key), file->c_str(), 0) != 0) return error_from_errno(errno);
  ::fsync(fd_of(key));
  return kErrorSuccess;
}

RegistryResult<RegistryValue> reg_get_local_machine_value(std::string_view sub_key,
                                                          std::string_view name,
                                                          std::uint32_t flags,
                                                          std::size_t buffer_size) {
  // At least one type flag must be given.
  if ((flags & kRrfRtAny) == 0) return std::unexpected(kErrorInvalidParameter);
  auto key = open_key(sub_key, kKeyQueryValue, false);
  if (!key) return std::unexpected(key.error());
  auto value = reg_query_value(*key, name);
  if (!value) return value;
  if ((type_restriction_bit(value->type) & flags) == 0)
    return std::unexpected(kErrorUnsupportedType);
  // A DWORD must hold exactly 4 bytes and a QWORD exactly 8.
  if ((value->type == kRegDword && value->data.size() != 4) ||
      (value->type == kRegQword && value->data.size() != 8))
    return std::unexpected(kErrorInvalidData);
  // Data larger than buffer_size gives kErrorMoreData instead of a value.
  if (value->data.size() > buffer_size) return std::unexpected(kErrorMoreData);
  return value;
}

}  // namespace zelvo::platform
