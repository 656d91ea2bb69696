#include "service/install_checks.hpp"

#include "machine_store/protected_file.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/paths.hpp"

namespace zelvo::service {

namespace {

namespace fs = std::filesystem;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether `directory` is one of the program files folders; a folder that cannot be read or
// canonicalised matches nothing.
bool is_program_files_folder(const fs::path& directory) {
  for (const auto folder :
       {platform::KnownFolder::program_files, platform::KnownFolder::program_files_x86}) {
    const auto path = platform::known_folder_path(folder);
    if (!path) continue;
    const auto canonical = platform::canonicalize(*path);
    if (canonical && platform::same_path(directory, *canonical)) return true;
  }
  return false;
}

// An entry of the installation must not be a reparse point and must be writable only by the
// trusted accounts. An entry that cannot be examined, a missing one included, fails the link
// check: whether an entry is a regular file is asked only once all three have passed.
Status check_protected_entry(const fs::path& path) {
  const auto reparse = machine_store::is_reparse_point(path);
  if (!reparse || *reparse) return fail(code::machine_storage_protection_required);
  if (!machine_store::verify_storage_protection(path, machine_store::ProtectionCheck::write))
    return fail(code::machine_storage_protection_required);
  return {};
}

bool is_regular(const fs::path& path) {
  const auto attributes = platform::query_final_attributes(path);
  return attributes && (attributes->attributes &
                        (platform::kFileAttributeDirectory | platform::kFileAttributeDevice)) == 0;
}

}  // namespace

Result<InstalledApplication> check_installed_application(const fs::path& executable) {
  const auto canonical = platform::canonicalize(executable);
  if (!canonical) return fail(code::machine_installed_application_required);
  const fs::path install_directory = canonical->parent_path();
  if (!equals_ignoring_ascii_case(install_directory.filename().string(), kInstallDirectoryName))
    return fail(code::machine_installed_application_required);
  if (!is_program_files_folder(install_directory.parent_path()))
    return fail(code::machine_installed_application_required);

  InstalledApplication installed{install_directory / kDesktopApplicationName,
                                 install_directory / kServiceExecutableName};
  for (const fs::path& entry :
       {install_directory, installed.desktop_application, installed.service_executable}) {
    if (auto ok = check_protected_entry(entry); !ok) return std::unexpected(ok.error());
  }
  if (!is_regular(installed.desktop_application) || !is_regular(installed.service_executable))
    return fail(code::machine_installed_application_required);
  return installed;
}

bool sas_install_check(const fs::path& path) {
  const auto canonical = platform::canonicalize(path);
  if (!canonical) return false;
  for (const char* variable : {"ProgramFiles", "ProgramFiles(x86)"}) {
    const auto value = platform::environment_variable(variable);
    if (!value) continue;
    const auto directory = platform::canonicalize(*value);
    if (directory && platform::path_starts_with(*canonical, *directory)) return true;
  }
  return false;
}

}  // namespace zelvo::service
