/*
 * Finds a system library by case-insensitive file name in the machine root's Windows/System32
 * folder, and hands out a SendSAS function only for the library named kSasLibraryName. That
 * function appends one JSON line per call to system/sas-journal.jsonl. load_system_library
 * allocates a LoadedLibrary that the returned LibraryHandle owns and frees on destruction or
 * move-assignment. find_send_sas reads the lowered name back through native(). The journal records
 * the calling thread's identity at the moment of the call.
 */
#include "platform/secure_attention.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "platform/impersonation.hpp"
#include "platform/posix/machine.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/refusals.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::platform {

namespace {

constexpr std::string_view kSystemDirectory = "Windows/System32";
constexpr std::string_view kJournalFolder = "system";
constexpr std::string_view kJournalFile = "sas-journal.jsonl";

// What a loaded library is in the stand-in: its name, in lower case.
struct LoadedLibrary {
  std::string name;
};

// Only ASCII A to Z are lowered, by adding 32 to move each onto its lower-case letter. Every other
// byte, including UTF-8 sequences, passes unchanged, so "ÄB" becomes "Äb".
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The stand-in's SendSAS: records who asked, as whom, and when.
void journal_send_sas(bool as_user) {
  const ThreadIdentity identity = current_thread_identity();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Milliseconds since the epoch on the system clock. A clock set before the epoch gives a
  // negative count, which is written as 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  std::string line;
  json::Writer(line)
      .begin_object()
      .key("asUser")
      .boolean(as_user)
      .key("identity")
      .string(identity.user_sid)
      .key("session")
      .uint64(identity.session_id)
      .key("timeMs")
      .uint64(ms > 0 ? static_cast<std::uint64_t>(ms) : 0)
      .end_object();
  line += '\n';
  // SendSAS reports nothing: a journal that cannot be written loses the line.
  const posix::UniqueFd folder = posix::open_system_directory(kJournalFolder, 0755);
  if (!folder.valid()) return;
  const posix::UniqueFd file(::openat(folder.get(), std::string(kJournalFile).c_str(),
                                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                                      0644));
  if (!file.valid()) return;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // O_CREAT's 0644 is cut by the umask, so a umask of 077 leaves 0600. Only a file this process
  // owns is re-moded, and only when its permission bits differ from 0644.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0644) ::fchmod(file.get(), 0644);
  // One write per line: appends from several processes stay whole.
  ssize_t n;
  // The write is retried only on EINTR.
  do {
    n = ::write(file.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace

LibraryHandle::~LibraryHandle() {
  // native_ always holds a LoadedLibrary from load_system_library or null. Deleting null does
  // nothing, so a moved-from handle is destroyed without effect.
  delete static_cast<LoadedLibrary*>(native_);
}

LibraryHandle::LibraryHandle(LibraryHandle&& other) noexcept
    : native_(std::exchange(other.native_, nullptr)) {}

LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
  // The self-check keeps the handle from freeing its own library and then taking the dangling
  // pointer back.
  if (this != &other) {
    delete static_cast<LoadedLibrary*>(native_);
    native_ = std::exchange(other.native_, nullptr);
  }
  return *this;
}

std::optional<LibraryHandle> load_system_library(std::string_view name) {
  if (!valid_system_library_name(name)) return std::nullopt;
  const auto directory = posix::machine_path(kSystemDirectory);
  if (!directory) return std::nullopt;
  // Names compare ignoring case on Windows: look for the file in any case.
  struct stat st {};
  std::error_code ec;
  // The error_code overloads end the search on an unreadable folder, returning nullopt instead of
  // throwing.
  std::filesystem::directory_iterator it(*directory, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (lower_ascii(it->path().filename().string()) != lower_ascii(name)) continue;
    // lstat does not follow links, so a symlink with a matching name is skipped and the search
    // goes on. The handle keeps the lowered requested name, not the file's own spelling.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return LibraryHandle(new LoadedLibrary{lower_ascii(name)});
  }
  return std::nullopt;
}

std::optional<SendSasFunction> find_send_sas(const LibraryHandle& library) {
  if (!library.valid()) return std::nullopt;
  // Both sides are lowered, so any case of kSasLibraryName that was loaded matches.
  if (static_cast<const LoadedLibrary*>(library.native())->name != lower_ascii(kSasLibraryName))
    return std::nullopt;
  return &journal_send_sas;
}

}  // namespace zelvo::platform
