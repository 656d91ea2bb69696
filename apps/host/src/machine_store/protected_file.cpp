#include "machine_store/protected_file.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/file_security.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/sealing.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::machine_store {

namespace {

namespace fs = std::filesystem;
using platform::FileError;

constexpr std::array<std::string_view, 3> kTrustedSids = {
    platform::sid::local_system,
    platform::sid::administrators,
    platform::sid::trusted_installer,
};

// The description sealed into every protected file.
constexpr std::string_view kSealDescription = "Phzeg lpmzrwi Vvho bnwpzgw keowsjrjlg";

std::unexpected<Error> refuse() {
  return fail(code::machine_storage_protection_required);
}

// A protected file is named by a plain file name inside the directory, never by a path.
bool valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0' || c == ':') return false;
  return true;
}

// The entry must be examinable, not a reparse point, not a directory, and pass the full check.
Status check_existing_file(const fs::path& path, const platform::FileAttributes& attributes) {
  if (attributes.attributes & (platform::kFileAttributeReparsePoint |
                               platform::kFileAttributeDirectory | platform::kFileAttributeDevice))
    return refuse();
  return verify_storage_protection(path, ProtectionCheck::full);
}

Result<fs::path> protected_file_path(std::string_view file_name) {
  if (!valid_file_name(file_name)) return refuse();
  auto directory = ensure_machine_data_directory();
  if (!directory) return std::unexpected(directory.error());
  return *directory / file_name;
}

// Writes every byte, repeating interrupted calls; a write that makes no progress is a failure.
Status write_all(const platform::FileHandle& file, ByteView data) {
  while (!data.empty()) {
    const auto written = platform::write_file(file, data);
    if (!written) {
      if (written.error() == FileError::interrupted) continue;
      return refuse();
    }
    if (*written == 0 || *written > data.size()) return refuse();
    data = data.subspan(*written);
  }
  return {};
}

// Steps of the replace that may leave the temporary file behind; the caller removes it.
Status replace_with(const fs::path& temp, const fs::path& target, ByteView blob) {
  {
    auto file = platform::create_new_file(temp);
    if (!file) return refuse();
    if (auto ok = verify_storage_protection(temp, ProtectionCheck::full); !ok) return ok;
    if (auto ok = write_all(*file, blob); !ok) return ok;
    if (!platform::flush_file_buffers(*file)) return refuse();
  }
  if (!platform::move_file_replace(temp, target)) return refuse();
  return verify_storage_protection(target, ProtectionCheck::full);
}

}  // namespace

bool is_trusted_sid(std::string_view sid_text) {
  for (auto trusted : kTrustedSids)
    if (sid_text == trusted) return true;
  return false;
}

Status check_descriptor(const platform::SecurityDescriptor& descriptor, ProtectionCheck mode) {
  if (!descriptor.owner || !is_trusted_sid(*descriptor.owner)) return refuse();
  // A NULL DACL grants everyone everything; an empty one grants nothing.
  if (!descriptor.dacl) return refuse();
  for (const platform::Ace& ace : *descriptor.dacl) {
    if (ace.flags & platform::kInheritOnlyAce) continue;  // does not apply to this object
    if (ace.type == platform::kAccessDeniedAce) continue;
    if (ace.type != platform::kAccessAllowedAce) return refuse();
    const bool relevant = mode == ProtectionCheck::full || (ace.mask & kWriteLikeRights) != 0;
    if (relevant && !is_trusted_sid(ace.sid)) return refuse();
  }
  return {};
}

Status verify_storage_protection(const fs::path& path, ProtectionCheck mode) {
  const auto descriptor = platform::get_file_security(path);
  if (!descriptor) return refuse();
  return check_descriptor(*descriptor, mode);
}

Result<bool> is_reparse_point(const fs::path& path) {
  const auto attributes = platform::query_entry_attributes(path);
  if (!attributes) return refuse();
  return (attributes->attributes & platform::kFileAttributeReparsePoint) != 0;
}

Result<fs::path> ensure_machine_data_directory() {
  auto path = platform::known_folder_path(platform::KnownFolder::program_data);
  if (!path) return refuse();
  if (auto reparse = is_reparse_point(*path); !reparse || *reparse) return refuse();

  const auto descriptor = platform::parse_sddl(kDirectorySddl);
  if (!descriptor) return refuse();
  struct Level {
    std::string_view name;
    ProtectionCheck mode;
  };
  // The product folder may be readable by users (write check); the service's own folder is
  // for the trusted accounts alone (full check).
  for (const Level level :
       {Level{"Zelvo", ProtectionCheck::write}, Level{"MachineHost", ProtectionCheck::full}}) {
    *path /= level.name;
    // An existing entry is used as it is: never re-created, its descriptor never rewritten.
    if (!platform::query_final_attributes(*path) && !platform::create_directory(*path, *descriptor))
      return refuse();
    const auto attributes = platform::query_entry_attributes(*path);
    if (!attributes || (attributes->attributes & platform::kFileAttributeReparsePoint) != 0 ||
        (attributes->attributes & platform::kFileAttributeDirectory) == 0)
      return refuse();
    if (auto ok = verify_storage_protection(*path, level.mode); !ok)
      return std::unexpected(ok.error());
  }
  return std::move(*path);
}

Status write_protected_file(std::string_view file_name, ByteView plaintext) {
  const auto target = protected_file_path(file_name);
  if (!target) return std::unexpected(target.error());
  // The entry itself is examined, so a link (even a dangling one) is refused, not replaced.
  if (const auto existing = platform::query_entry_attributes(*target)) {
    if (auto ok = check_existing_file(*target, *existing); !ok) return ok;
  } else if (existing.error() != FileError::not_found) {
    return refuse();
  }

  const auto blob = platform::protect_data(
      plaintext, kSealDescription,
      platform::kCryptProtectUiForbidden | platform::kCryptProtectLocalMachine);
  if (!blob) return refuse();

  // Beside the target, so the rename never crosses a volume.
  const fs::path temp = target->parent_path() / (Uuid::generate_v4().to_string() + ".tmp");
  auto replaced = replace_with(temp, *target, *blob);
  if (!replaced) (void)platform::delete_file(temp);
  return replaced;
}

Result<std::size_t> sealed_file_size(ByteView plaintext) {
  const auto blob = platform::protect_data(
      plaintext, kSealDescription,
      platform::kCryptProtectUiForbidden | platform::kCryptProtectLocalMachine);
  if (!blob) return refuse();
  return blob->size();
}

Result<SecretBytes> read_protected_file(std::string_view file_name, std::size_t size_limit) {
  const auto path = protected_file_path(file_name);
  if (!path) return std::unexpected(path.error());
  const auto attributes = platform::query_entry_attributes(*path);
  if (!attributes) return refuse();
  if (auto ok = check_existing_file(*path, *attributes); !ok) return std::unexpected(ok.error());

  const auto file = platform::open_file_for_read(*path);
  if (!file) return refuse();
  // Reads at most one byte past the limit: enough to know the file is too large, never more.
  Bytes blob;
  std::array<std::uint8_t, 4096> chunk{};
  while (blob.size() <= size_limit) {
    const std::size_t want = std::min(chunk.size(), size_limit + 1 - blob.size());
    const auto got = platform::read_file(*file, std::span(chunk).first(want));
    if (!got) {
      if (got.error() == FileError::interrupted) continue;
      return refuse();
    }
    if (*got == 0) break;
    blob.insert(blob.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  if (blob.empty() || blob.size() > size_limit) return refuse();

  auto plaintext = platform::unprotect_data(blob, platform::kCryptProtectUiForbidden);
  if (!plaintext) return refuse();
  return std::move(*plaintext);
}

Status remove_protected_file(std::string_view file_name) {
  const auto path = protected_file_path(file_name);
  if (!path) return std::unexpected(path.error());
  const auto attributes = platform::query_entry_attributes(*path);
  if (!attributes) {
    if (attributes.error() == FileError::not_found) return {};
    return refuse();
  }
  if (auto ok = check_existing_file(*path, *attributes); !ok) return ok;
  if (auto deleted = platform::delete_file(*path); !deleted) {
    if (deleted.error() == FileError::not_found) return {};
    if (deleted.error() != FileError::access_denied ||
        !platform::delete_file_clearing_read_only(*path))
      return refuse();
  }
  return {};
}

Result<bool> protected_file_exists(std::string_view file_name) {
  const auto path = protected_file_path(file_name);
  if (!path) return std::unexpected(path.error());
  const auto opened = platform::probe_open(*path);
  if (opened) return true;
  switch (opened.error()) {
    case FileError::not_found:
      return false;
    case FileError::sharing_violation:
    case FileError::cant_access_file:
      return true;
    default:
      return refuse();
  }
}

}  // namespace zelvo::machine_store
